// Folder watching through project_watch on real inotify watches: what one batch reports, what it
// leaves out (git's own files, skipped folders, ignored files), folders made after the watch, and the
// list of at most eight watches. Batches close on a manual clock that the tests move forward.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "json/reader.h"
#include "projects/support.h"
#include "projects/watch.h"

namespace velmoran::projects::test {
namespace {

using namespace std::chrono_literals;
using project_watch::kQuietTime;

// One event's payload in parsed form. The defaulted equality compares id, paths, more and git
// together, so a test that compares whole batches also pins the flags.
struct Batch {
    std::string id;
    std::vector<std::string> paths;
    bool more = false;
    bool git = false;
    bool operator==(const Batch&) const = default;
};

// Lets GoogleTest print a batch in a failure message instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Batch& batch) {
    out << batch.id << " [";
    for (const auto& path : batch.paths)
        out << path << " ";
    return out << "] more=" << batch.more << " git=" << batch.git;
}

// The clock sits in a base class of its own because the fixture needs it before its other base is
// built. A plain member of Watch would be constructed only after ProjectTree.
struct WithManualClock {
    std::shared_ptr<framework::ManualClock> clock = std::make_shared<framework::ManualClock>();
};

testing::TestApp::Options with_clock(const std::shared_ptr<framework::ManualClock>& clock) {
    testing::TestApp::Options options;
    options.clock = clock;
    return options;
}

// The assertion returns from this function only, so a test goes on after a command that failed,
// though it is marked as failed.
void sh(const std::string& line) {
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

class Watch : protected WithManualClock, public ProjectTree {
protected:
    // Bases are built in the order they are declared, so WithManualClock has to stay first in the
    // list: `clock` is read here to build ProjectTree.
    Watch() : ProjectTree(with_clock(clock)) {}

    // Files put before this call are the starting state and aren't reported; those put after it
    // are. The project's id is kept for the comparisons.
    void watch() {
        id = open();
        ASSERT_EQ(call("project_watch", id), "null");
    }

    // Parses every captured event afresh on each call, from the start of the test. The list
    // therefore only grows, and an index such as got[1] keeps meaning the second event.
    std::vector<Batch> batches() {
        std::vector<Batch> out;
        for (const auto& event : app.capture().events()) {
            if (event.name != project_watch::kEventName) continue;
            auto value = json::parse(event.payload);
            EXPECT_TRUE(value) << event.payload;
            // A payload that can't be parsed fails the test but is left out of the list, so the
            // lookups below have a value to work on.
            if (!value) continue;
            Batch batch{value->get("id")->as_string(),
                        {},
                        value->get("more")->as_bool(),
                        value->get("git")->as_bool()};
            for (const auto& path : value->get("paths")->as_array())
                batch.paths.push_back(path.as_string());
            out.push_back(std::move(batch));
        }
        return out;
    }

    // Moves the clock on whenever a batch waits out its quiet time, until `count` events have come.
    std::vector<Batch> until_batches(std::size_t count) {
        // File events arrive in real time while the quiet time runs on the manual clock, so this
        // polls: when something sleeps on the clock, it moves the clock to the next wake. Wakes
        // further off than kQuietTime aren't a batch waiting to close and are left alone.
        EXPECT_TRUE(eventually([&] {
            if (batches().size() >= count) return true;
            if (clock->wait_for_sleepers(1, 5ms))
                if (auto next = clock->next_wake(); next && *next <= kQuietTime) clock->advance(*next);
            return false;
        })) << "events so far: "
            << batches().size();
        return batches();
    }

    // Lets every batch in hand close; a batch with nothing to report sends nothing.
    void settle() {
        // Ends when no sleeper turns up within 50 ms, or when the next one sleeps longer than the
        // quiet time.
        while (clock->wait_for_sleepers(1, 50ms)) {
            auto next = clock->next_wake();
            if (!next || *next > kQuietTime) break;
            clock->advance(*next);
        }
    }

    // A change that is always reported, so that a test sees the end of what came before it.
    std::vector<Batch> after_marker(std::size_t events_before) {
        // `events_before` has to be the number of events already received. With a smaller number
        // the wait would end before the marker's own event is in.
        put(project / "marker.txt", "m");
        return until_batches(events_before + 1);
    }

    std::string id;
};

// app.ts exists before the watch starts, so only the save is reported and not the making of src.
// The marker then shows that no second event for the save came in between.
TEST_F(Watch, OneSaveGivesOneEventWithItsPath) {
    put(project / "src" / "app.ts", "one");
    watch();
    put(project / "src" / "app.ts", "two");
    auto got = until_batches(1);
    // Compares the raw text because batches() looks fields up by name and would hide a change in
    // their order or an added field.
    EXPECT_EQ(app.capture().events().back().payload,
              R"({"id":")" + id + R"(","paths":["src/app.ts"],"more":false,"git":false})");
    got = after_marker(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Batch{id, {"marker.txt"}, false, false}));
}

TEST_F(Watch, LeavesOutSkippedFoldersAndIgnoredFiles) {
    put(project / ".gitignore", "*.tmp\nlogs/\n");
    put(project / "node_modules" / "left-pad" / "index.js", "1");
    put(project / ".venv" / "lib" / "site.py", "1");
    // src has to exist before the watch, as a folder made later is reported itself and would spoil
    // the empty result.
    fs::create_directories(project / "src");
    watch();
    put(project / "node_modules" / "left-pad" / "index.js", "2");
    put(project / "node_modules" / "new.js", "2");
    put(project / ".venv" / "lib" / "site.py", "2");
    put(project / "scratch.tmp", "2");
    put(project / "logs" / "today.txt", "2");
    // The name alone decides: a plain file called build is left out just as the folder would be.
    put(project / "src" / "build", "a file named like a skipped folder");
    settle();
    EXPECT_TRUE(batches().empty()) << batches()[0];
    // Silence could also mean a watch that doesn't work. The marker's event rules that out.
    auto got = after_marker(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].paths, std::vector<std::string>{"marker.txt"});
}

// Files are written straight after their folders, perhaps before a watch on the new folder is in
// place, and still have to be reported. Skipped names are matched by case, so Build is reported
// and build is not. The paths come sorted by byte, which puts the capital B first.
TEST_F(Watch, ReportsFoldersMadeAfterTheWatchWithWhatWasPutInThem) {
    watch();
    put(project / "Build" / "out.txt", "1");
    put(project / "build" / "out.txt", "1");
    put(project / "fresh" / "deep" / "file.txt", "1");
    auto got = until_batches(1);
    EXPECT_EQ(got[0].paths, (std::vector<std::string>{"Build", "Build/out.txt", "fresh", "fresh/deep",
                                                      "fresh/deep/file.txt"}));
    // The new folders are watched themselves from then on.
    put(project / "fresh" / "deep" / "later.txt", "2");
    got = until_batches(2);
    EXPECT_EQ(got[1].paths, std::vector<std::string>{"fresh/deep/later.txt"});
}

TEST_F(Watch, SendsTheFiftyLowestPathsOfALargeBatch) {
    watch();
    // The files are made from f59 down to f00, so keeping the first fifty to arrive would give f59
    // to f10. The expected f00 to f49 come out only if the whole batch is sorted before it is cut,
    // and `more` tells that ten were dropped.
    for (int i = 0; i < 60; ++i)
        put(project / fmt::format("f{:02}.txt", 59 - i), "x");
    auto got = until_batches(1);
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(fmt::format("f{:02}.txt", i));
    EXPECT_EQ(got[0], (Batch{id, expected, true, false}));
}

// debug.log changes in the same batch that brings the rule against it, and it is judged by the new
// rule although the watch started without one.
TEST_F(Watch, ANewIgnoreRuleHoldsForTheBatchThatBringsIt) {
    put(project / "debug.log", "0");
    watch();
    put(project / ".gitignore", "*.log\n");
    put(project / "debug.log", "1");
    auto got = until_batches(1);
    EXPECT_EQ(got[0].paths, std::vector<std::string>{".gitignore"});
}

TEST_F(Watch, ACommitSetsTheGitFlagAndNamesNothingOfGitsOwn) {
    put(project / "a.txt", "1");
    // The system-wide configuration is switched off and an identity is passed on the command line,
    // so the commit depends less on how the machine is set up.
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 git -C '" + project.string() +
                            "' -c user.name=Ada -c user.email=ada@example.com ";
    // The repository is made before the watch starts, so the events come from the add and the
    // commit and not from the init.
    sh(git + "init -q -b main");
    watch();
    sh(git + "add a.txt");
    sh(git + "commit -q -m first");
    auto got = until_batches(1);
    settle();
    got = batches();
    // Git's writes may be spread over several batches, so it is enough that one of them carries
    // the flag. a.txt was written before the watch and a commit doesn't alter it, which is why the
    // last batch names no path.
    bool flagged = false;
    for (const auto& batch : got) {
        flagged = flagged || batch.git;
        for (const auto& path : batch.paths)
            EXPECT_NE(path.rfind(".git", 0), 0u) << path;
    }
    EXPECT_TRUE(flagged);
    EXPECT_TRUE(got.back().paths.empty()) << got.back();
}

TEST_F(Watch, ASteadyStreamIsCutIntoBatchesOfTwoSeconds) {
    watch();
    // A change every 250 ms: the batch that starts with the first closes 2 s after it.
    for (int i = 0; i < 8; ++i) {
        put(project / fmt::format("s{}.txt", i), "x");
        // The time left until the batch must close: 2000 ms for the first change, 250 ms for the
        // eighth at 1750 ms. The watcher is expected to sleep for the shorter of this and the
        // quiet time. Waiting for exactly that sleep makes sure it has taken in the change before
        // the clock moves on.
        const auto left = project_watch::kLongestBatch - i * 250ms;
        ASSERT_TRUE(
            clock->wait_for_sleep(std::min<std::chrono::milliseconds>(kQuietTime, left), testing::kWaitLimit))
            << i;
        clock->advance(std::min<std::chrono::milliseconds>(250ms, left));
    }
    auto got = until_batches(1);
    // The eight steps have moved the clock by 2 s, which closed the first batch, so this change
    // has to open a new one.
    put(project / "s8.txt", "x");
    got = until_batches(2);
    EXPECT_EQ(got[0].paths, (std::vector<std::string>{"s0.txt", "s1.txt", "s2.txt", "s3.txt", "s4.txt",
                                                      "s5.txt", "s6.txt", "s7.txt"}));
    EXPECT_EQ(got[1].paths, std::vector<std::string>{"s8.txt"});
}

TEST_F(Watch, KeepsOneWatchPerProjectAndAtMostEight) {
    watch();
    ASSERT_EQ(call("project_watch", id), "null");
    auto* watchers = app.app().state<project_watch::Watchers>();
    // Asking again for a project that is already watched succeeds but adds no second entry.
    EXPECT_EQ(watchers->ids(), std::vector<std::string>{id});
    put(project / "once.txt", "1");
    EXPECT_EQ(until_batches(1).size(), 1u);
    settle();
    EXPECT_EQ(batches().size(), 1u) << "a second watch would report the change again";

    std::vector<std::string> ids{id};
    std::vector<fs::path> folders{project};
    // Eight more projects are opened, nine with the first. The list runs from the oldest watch to
    // the newest, so the ninth pushes out ids[0] and leaves ids[1] to ids[8].
    for (int i = 1; i < 9; ++i) {
        folders.push_back(root / fmt::format("p{}", i));
        fs::create_directories(folders.back());
        ids.push_back(open(folders.back()));
        ASSERT_EQ(call("project_watch", ids.back()), "null");
    }
    EXPECT_EQ(watchers->ids(), std::vector<std::string>(ids.begin() + 1, ids.end()));
    // The first project's watch was pushed out, so this write must give no event. The two events
    // expected in all are the one for once.txt and the one for heard.txt.
    put(project / "unheard.txt", "1");
    put(folders[8] / "heard.txt", "1");
    auto got = until_batches(2);
    settle();
    got = batches();
    ASSERT_EQ(got.size(), 2u) << got.back();
    EXPECT_EQ(got[1], (Batch{ids[8], {"heard.txt"}, false, false}));

    // Watching the first project again puts it at the end and pushes out ids[1], then the oldest,
    // so ids[2] is now at the front.
    ASSERT_EQ(call("project_watch", ids[0]), "null");
    EXPECT_EQ(watchers->ids().front(), ids[2]);
    EXPECT_EQ(watchers->ids().back(), ids[0]);
}

TEST_F(Watch, RefusesAFolderThatIsGone) {
    id = open();
    fs::remove_all(project);
    EXPECT_EQ(call("project_watch", id),
              "rejected: The folder " + project.string() +
                  " is gone: it was moved or deleted. Remove the project and open the "
                  "folder again.");
    // The refused call must not leave an entry that would take up one of the eight places.
    EXPECT_TRUE(app.app().state<project_watch::Watchers>()->ids().empty());
}

// Absolute paths go in, and paths relative to the project folder are expected out.
struct FilterCase {
    std::string_view name;
    std::vector<std::string_view> paths;
    std::vector<std::string> reported;
    bool git;
};

// Calls the filter directly, with no watch or clock. /work/p is never created here. The last part
// of a path counts as a file for the ignore rules: logs/ drops logs/today.txt but keeps a path
// that ends in logs.
TEST(FilterChangedPaths, KeepsWhatTheFrontendShowsAndNotesTheBranchState) {
    const fs::path folder = "/work/p";
    // In ignore files a later rule wins, so !keep.log has to follow *.log to bring that file back.
    // The leading slash ties dist-local to the project's top folder, so src/dist-local is still
    // reported.
    const auto rules = IgnoreFile::parse("*.log\n!keep.log\nlogs/\n/dist-local\n");
    const FilterCase cases[] = {
        {"a plain file", {"/work/p/src/a.ts"}, {"src/a.ts"}, false},
        {"the folder itself", {"/work/p"}, {}, false},
        {"HEAD", {"/work/p/.git/HEAD"}, {}, true},
        {"a branch", {"/work/p/.git/refs/heads/main"}, {}, true},
        {"git's other files",
         {"/work/p/.git/index", "/work/p/.git/logs/HEAD", "/work/p/.git/packed-refs", "/work/p/.git"},
         {},
         false},
        {"inside a skipped folder", {"/work/p/node_modules/x/index.js", "/work/p/a/.venv/b"}, {}, false},
        {"named like a skipped folder", {"/work/p/src/coverage"}, {}, false},
        {"case counts", {"/work/p/Build/out.txt", "/work/p/build/out.txt"}, {"Build/out.txt"}, false},
        {"ignored and re-included", {"/work/p/debug.log", "/work/p/keep.log"}, {"keep.log"}, false},
        {"below an ignored folder", {"/work/p/logs/today.txt", "/work/p/src/logs/x"}, {}, false},
        {"a folder-only rule on a file", {"/work/p/logs"}, {"logs"}, false},
        {"an anchored rule", {"/work/p/dist-local", "/work/p/src/dist-local"}, {"src/dist-local"}, false},
        {"duplicates and order", {"/work/p/b", "/work/p/a", "/work/p/b"}, {"a", "b"}, false},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> paths(c.paths.begin(), c.paths.end());
        auto changed = project_watch::filter_changed_paths(folder, rules, paths);
        // The result is expected sorted and without repeats: b, a, b comes out as a, b.
        EXPECT_EQ(std::vector<std::string>(changed.paths.begin(), changed.paths.end()), c.reported) << c.name;
        EXPECT_EQ(changed.git, c.git) << c.name;
    }
}

}  // namespace
}  // namespace velmoran::projects::test
