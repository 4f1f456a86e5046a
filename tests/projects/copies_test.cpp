// Test copies: the folder rules, the limits, changes applied in the copy with the dependency-folder
// test, removal that never follows a link, and the sweeps (the start-up one included).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <stdexcept>
#include <thread>

#include "framework/headless.h"
#include "lib/setup.h"
#include "projects/changes_support.h"
#include "projects/copy.h"

namespace velmoran::projects::test {
namespace {

using velmoran::test::read_file;
namespace pc = velmoran::project_changes;
namespace cp = velmoran::project_copy;

// A document that parses but doesn't fit the change type fails the test without stopping it, and
// the empty list that comes back then makes a copy with no changes.
std::vector<pc::Change> changes_of(std::string_view text) {
    auto changes = json::from_value<std::vector<pc::Change>>(*json::parse(text));
    EXPECT_TRUE(changes) << changes.error().message;
    return changes ? *changes : std::vector<pc::Change>{};
}

class TestCopies : public ::testing::Test {
protected:
    // The root is made canonical first, so the paths built from it can be compared literally with
    // link targets and with what the copy reports. The initializers depend on the member order:
    // temp, root, project, copies. The copies folder isn't made here, so the first copy has to
    // make it.
    TestCopies() : root(fs::canonical(temp.path())), project(root / "proj"), copies(root / "test-copies") {
        fs::create_directories(project);
    }
    testing::TempDir temp;
    fs::path root;
    fs::path project;
    fs::path copies;
};

// Compares the target as stored in the link, without resolving it, so a relative link to the same
// folder doesn't pass.
bool is_link_to(const fs::path& link, const fs::path& target) {
    return fs::is_symlink(link) && fs::read_symlink(link) == target;
}

TEST_F(TestCopies, FolderRulesLinkLeaveOutAndCopy) {
    // Each file holds its own path as its text, so a copied file can be checked against its name
    // alone.
    for (const char* file : {"node_modules/dep/index.js", "packages/a/node_modules/x.js", ".venv/bin/python",
                             "vendor/lib.rb", "dist/app.js", "packages/a/dist/keep.js", "Node_Modules/copied.js",
                             "packages/a/vendor/copied.rb", ".git/HEAD", "src/__pycache__/m.pyc", "src/main.py",
                             "target/debug", "app/venv/y", "Pods/p", "sub/Pods/q", "sub/build/out.o"})
        put(project / file, file);
    put(project / "run.sh", "#!/bin/sh\n");
    ::chmod((project / "run.sh").c_str(), 0751);
    // 400 days back is far from the moment of copying, so a copy that didn't carry the time over
    // can't match by chance.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(project / "src/main.py", old);
    fs::create_symlink(project / "src/main.py", project / "link.py");
    // This link leads to the folder that holds both the project and the copies; a walk that
    // followed it would leave the project and reach its own output.
    fs::create_symlink(root, project / "outside");
    // Opening a pipe for reading blocks until a writer comes, so the copy has to pass it over by
    // its type, before any open.
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0644), 0);

    auto made = cp::create_test_copy(project, copies, {});
    ASSERT_TRUE(made) << made.error().message;
    const fs::path c = made->dir();
    EXPECT_EQ(c.parent_path(), copies);
    EXPECT_TRUE(c.filename().string().starts_with("copy-"));
    // "copy-" takes 5 characters and the random-looking part 12, which makes 17.
    EXPECT_EQ(c.filename().string().size(), 17u);
    EXPECT_EQ(made->canonical(), fs::canonical(c));
    // node_modules, .venv and venv are linked at the depths shown, while vendor and Pods are
    // linked at the top of the project only: packages/a/vendor and sub/Pods are copied below.
    for (const char* linked : {"node_modules", "packages/a/node_modules", ".venv", "vendor", "Pods", "app/venv"})
        EXPECT_TRUE(is_link_to(c / linked, project / linked)) << linked;
    // symlink_status looks at the entry itself, so even a link whose target is missing would count
    // as present and fail here.
    for (const char* out : {"dist", ".git", "src/__pycache__", "target", "link.py", "outside", "pipe"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(c / out))) << out;
    // The near misses: dist is left out at the top but copied inside packages/a, and Node_Modules
    // is an ordinary folder because names match by exact case.
    for (const char* copied : {"packages/a/dist/keep.js", "Node_Modules/copied.js", "packages/a/vendor/copied.rb",
                               "src/main.py", "sub/Pods/q", "sub/build/out.o"}) {
        EXPECT_FALSE(fs::is_symlink(c / copied)) << copied;
        EXPECT_EQ(read_file(c / copied), copied);
    }
    struct stat st {};
    ASSERT_EQ(::stat((c / "run.sh").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    // 0751 is unlike the usual 0644 and 0755, so a default mode can't pass for it.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(fs::last_write_time(c / "src/main.py"), old);

    // Removing the copy removes its links, never what they point to.
    const auto project_before = tree_digest(project);
    // Assigning an error destroys the held copy, and that is what removes its folder. The path was
    // taken into c beforehand because made no longer has one afterwards.
    made = tl::make_unexpected(Error("released"));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(tree_digest(project), project_before);
}

TEST_F(TestCopies, FilesOver100MiBAreLeftOutUncounted) {
    put(project / "small.txt", "s");
    ::truncate((project / "sparse.bin").c_str(), 0);
    put(project / "sparse.bin", "");
    // Growing an empty file this way sets its length to 209,715,200 bytes, twice the limit,
    // without writing them.
    ASSERT_EQ(::truncate((project / "sparse.bin").c_str(), 200LL * 1024 * 1024), 0);
    auto made = cp::create_test_copy(project, copies, {});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(fs::exists(made->dir() / "sparse.bin"));
    EXPECT_EQ(read_file(made->dir() / "small.txt"), "s");
    cp::CopyCounters counters;
    fs::create_directories(root / "counted");
    ASSERT_TRUE(cp::copy_project_tree(project, root / "counted", true, counters));
    // Only small.txt counts, with its single byte; the file left out adds to neither the file
    // count nor the byte count.
    EXPECT_EQ(counters.files, 1u);
    EXPECT_EQ(counters.bytes, 1u);
}

// In memory where the machine has it: 100,000 files made and removed on a disk take long.
class ManyFiles : public ::testing::Test {
protected:
    ManyFiles() {
        // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
        // string of its own that can be changed.
        std::string pattern = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
                                  .append("velmoran-test-XXXXXX")
                                  .string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        root = pattern;
        project = root / "proj";
        copies = root / "test-copies";
        fs::create_directories(project);
    }
    ~ManyFiles() override {
        std::error_code ignored;
        // The error code overload keeps a failed cleanup from throwing out of a destructor, which
        // would end the whole test run.
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path project;
    fs::path copies;
};

TEST_F(ManyFiles, The50001stFileRefusesAndRemovesTheCopy) {
    // 50 folders of 1,000 empty files make exactly 50,000, the largest count still accepted.
    for (int d = 0; d < 50; ++d) {
        const fs::path folder = project / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 1000; ++f)
            ::close(::open((folder / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // This file would be number 50,001 if it counted. It sits in a folder that is linked rather
    // than copied, so the first copy still succeeds.
    put(project / "node_modules/not-counted", "");
    auto made = cp::create_test_copy(project, copies, {});
    ASSERT_TRUE(made) << made.error().message;
    // Released now, so that the folder can be empty at the end only if the refused copy cleaned up
    // after itself.
    made = tl::make_unexpected(Error("released"));
    put(project / "one-more", "");
    made = cp::create_test_copy(project, copies, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "This project is too big for a test copy (over 50,000 files or 1 GB besides dependency and build "
              "folders). Turn off \"Check changes in a test copy\" in its settings.");
    // The limit is met partway through copying, so files already copied have to go too. is_empty
    // throws for a missing folder, so the copies folder itself must remain.
    EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(TestCopies, ChangesLandInTheCopyOnlyAndDependencyFoldersAreRefused) {
    put(project / "src/a.txt", "a");
    put(project / "node_modules/x/index.js", "dep");
    put(project / "vendor/z", "v");
    put(project / "app/venv/y", "venv");
    const auto before = tree_digest(project);
    // The changes build on each other in order: the move has to carry the "A" just written, not
    // the project's "a". Deleting a path that doesn't exist counts as done, and missing parent
    // folders are made on the way.
    auto made = cp::create_test_copy(project, copies,
                                     changes_of(R"([{"kind":"write","path":"src/a.txt","text":"A"},)"
                                                R"({"kind":"move","from":"src/a.txt","to":"new/dir/b.txt","expected":""},)"
                                                R"({"kind":"folder","path":"f/g"},)"
                                                R"({"kind":"delete","path":"not/there"},)"
                                                R"({"kind":"write","path":"w.txt","text":"w"}])"));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(read_file(made->dir() / "new/dir/b.txt"), "A");
    EXPECT_FALSE(fs::exists(made->dir() / "src/a.txt"));
    EXPECT_TRUE(fs::is_directory(made->dir() / "f/g"));
    EXPECT_EQ(read_file(made->dir() / "w.txt"), "w");
    EXPECT_EQ(tree_digest(project), before);
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::string shared = " is inside a dependency folder, which a test copy shares with the project.";
    // An empty expected text means the path is accepted. A leading slash or backslashes don't hide
    // a dependency folder, because the path is judged by its pieces. "./vendor/z" begins with
    // another piece, but the copy's vendor is a link into the project, so it is refused as leading
    // outside. sub/vendor is a plain copied folder and passes.
    const Case cases[] = {
        {"node_modules/x/index.js", "node_modules/x/index.js" + shared},
        {"app/venv/y", "app/venv/y" + shared},
        {"vendor/z", "vendor/z" + shared},
        {"/vendor/z", "/vendor/z" + shared},
        {"a\\.venv\\b", "a\\.venv\\b" + shared},
        {"./vendor/z", "\"vendor/z\" leads outside the project folder."},
        {"sub/vendor/z", ""},
        {".git/x", "Git's own files (.git) aren't changed."},
    };
    for (const auto& c : cases) {
        auto resolved = cp::resolve_copy_path(made->canonical(), c.path);
        // Success is turned into an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(resolved ? std::string() : resolved.error().message, c.expected) << c.path;
    }
    // A failed change removes the whole copy; the project stays as it was.
    const std::size_t before_count = std::distance(fs::directory_iterator(copies), fs::directory_iterator());
    // The first change is valid and the second is refused, so the copy already holds a written
    // file when it has to be dropped.
    auto failed = cp::create_test_copy(project, copies,
                                       changes_of(R"([{"kind":"write","path":"ok.txt","text":"1"},)"
                                                  R"({"kind":"write","path":"vendor/z","text":"2"}])"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "vendor/z" + shared);
    // The first copy is still held by made, so the folder isn't empty and the counts are compared
    // instead.
    EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(copies), fs::directory_iterator())), before_count);
    // vendor in the copy links to the project's own folder, so a write let through would have
    // changed vendor/z there and this digest with it.
    EXPECT_EQ(tree_digest(project), before);
}

TEST_F(TestCopies, RemoveTreeNeverFollowsLinksAndPassesOverFailures) {
    put(project / "keep/inside.txt", "k");
    const fs::path doomed = root / "doomed";
    put(doomed / "a/b/c.txt", "c");
    // One link to a folder and one to a file, both leading out of the doomed tree: each must go as
    // an entry while its target stays.
    fs::create_directory_symlink(project / "keep", doomed / "a/dirlink");
    fs::create_symlink(project / "keep/inside.txt", doomed / "filelink");
    ASSERT_TRUE(cp::remove_tree(doomed));
    EXPECT_FALSE(fs::exists(doomed));
    EXPECT_EQ(read_file(project / "keep/inside.txt"), "k");
    // A link given as the folder itself is not followed.
    fs::create_directory_symlink(project / "keep", root / "link");
    // The call reports false here, unlike the removal of a real folder above.
    EXPECT_FALSE(cp::remove_tree(root / "link"));
    EXPECT_EQ(read_file(project / "keep/inside.txt"), "k");
}

TEST_F(TestCopies, SweepsKeepLiveCopiesAndTargetsOfOtherProjects) {
    // One leftover copy, target folders of two projects and a name with neither prefix, each with
    // content, so removal has to work on folders that aren't empty.
    for (const char* name : {"copy-1a2b3c4d5e6f", "target-abc", "target-xyz", "other"})
        fs::create_directories(copies / name / "inside");
    put(copies / "copy-file", "a file stays");
    auto live = cp::create_test_copy(project, copies, {});
    ASSERT_TRUE(live);
    // Without a project id only leftover copies go; target folders stay.
    cp::sweep_test_copies(copies, std::nullopt);
    EXPECT_FALSE(fs::exists(copies / "copy-1a2b3c4d5e6f"));
    EXPECT_TRUE(fs::exists(copies / "target-abc"));
    EXPECT_TRUE(fs::exists(copies / "copy-file"));
    // The live copy's name has the same form as the leftover's, so the sweep can't tell them apart
    // by name.
    EXPECT_TRUE(fs::exists(live->dir())) << "a copy in use survives another project's sweep";
    // The id is matched against what follows "target-", so "abc" removes target-abc and leaves
    // target-xyz.
    cp::sweep_test_copies(copies, std::string("abc"));
    EXPECT_FALSE(fs::exists(copies / "target-abc"));
    EXPECT_TRUE(fs::exists(copies / "target-xyz"));
    EXPECT_TRUE(fs::exists(copies / "other"));
    EXPECT_TRUE(fs::exists(live->dir()));
    const fs::path released = live->dir();
    live = tl::make_unexpected(Error("released"));
    EXPECT_FALSE(fs::exists(released));
}

TEST_F(TestCopies, MadeAndReleasedOnTheBlockingPool) {
    put(project / "a.txt", "a");
    framework::Runtime runtime;
    // The closure holds its captures by reference and the coroutine uses them through it, so both
    // must outlive the run; waiting on the future below ensures that.
    auto task = [&]() -> boost::asio::awaitable<std::string> {
        auto made = co_await cp::create_task(runtime, project, copies,
                                             changes_of(R"([{"kind":"write","path":"b.txt","text":"b"}])"));
        if (!made) co_return made.error().message;
        // A copy of the path, still usable after the test copy has been moved away.
        const fs::path dir = made->dir();
        const std::string seen = read_file(dir / "a.txt") + read_file(dir / "b.txt");
        // The folder is gone once this await returns, so the check on the next line needs no
        // waiting.
        co_await cp::release_task(runtime, std::move(*made));
        co_return seen + (fs::exists(dir) ? " kept" : " released");
    };
    auto done = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future);
    // get blocks the test thread until the coroutine ends and rethrows what it threw. "a" comes
    // from the project and "b" from the change.
    EXPECT_EQ(done.get(), "ab released");
    EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(TestCopies, StartUpSweepsLeftoversOnAThreadOfItsOwn) {
    // The data folder as start-up finds it, with a leftover copy of an earlier run.
    framework::Paths paths;
    paths.app_id = lib::kTestAppIdentifier;
    paths.data_dir = root / "data";
    paths.home = root / "home";
    paths.log_dir = root / "logs";
    paths.runtime_dir = root / "run";
    fs::create_directories(paths.runtime_dir);
    // Replace sets the mode to exactly 0700, whatever the umask left.
    fs::permissions(paths.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(paths.data_dir / "test-copies/copy-1a2b3c4d5e6f/x");
    fs::create_directories(paths.data_dir / "test-copies/target-abc");
    framework::HeadlessHost host({paths, {}});
    ASSERT_TRUE(lib::setup(host.app(), {}));
    // The sweep runs beside start-up: wait for it, at most 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline only ends the wait; the check after the loop decides, so a sweep that never
    // runs shows as a failure and not as a hang.
    while (fs::exists(paths.data_dir / "test-copies/copy-1a2b3c4d5e6f") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(paths.data_dir / "test-copies/copy-1a2b3c4d5e6f"));
    EXPECT_TRUE(fs::exists(paths.data_dir / "test-copies/target-abc"));
}

}  // namespace
}  // namespace velmoran::projects::test
