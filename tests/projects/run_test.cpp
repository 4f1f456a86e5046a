// Command runs and staged runs through the commands, on a real /bin/sh: how a run ends, what output is
// kept and streamed, stopping by request id, and that no process of a run is left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "framework/clock.h"
#include "json/reader.h"
#include "proc/tree.h"
#include "projects/run.h"
#include "projects/support.h"
#include "relay/buffer.h"

using velmoran::test::read_file;

namespace velmoran::projects::test {
namespace {

using namespace std::chrono_literals;

// The test and the app share this clock, and its time moves only when a test advances it. That is
// why finished runs report exactly 0.0 seconds below and why a limit passes only when a test says
// so.
testing::TestApp::Options manual_clock(const std::shared_ptr<framework::ManualClock>& clock) {
    testing::TestApp::Options options;
    options.clock = clock;
    return options;
}

// A headless app with one picked project, whose id the payload helpers fill in. `run` blocks until
// the reply is there; `start` hands back a future, so that a test can cancel the run or move the
// clock while the command is still going.
class Runs : public ::testing::Test {
protected:
    // The root is made canonical because one test compares the project path with what `pwd`
    // prints, and a symbolic link in the temporary path could make the two differ.
    Runs() : root(fs::canonical(temp.path())), project(root / "proj"), app(manual_clock(clock)) {
        fs::create_directories(project);
        // The answer has to be queued before the command is invoked, since the pick asks the
        // dialog while it runs.
        app.dialogs().queue_answer(std::vector<fs::path>{project});
        auto picked = json::parse(app.invoke("project_pick"));
        id = picked && picked->get("id") ? picked->get("id")->as_string() : "";
        // An ASSERT can't be used in a constructor, so a failed pick is only recorded here and the
        // test body still runs, with an empty id.
        EXPECT_FALSE(id.empty());
    }

    // `command` and `request` are escaped, but `rest` goes in as it stands: it must be the inside
    // of a JSON object, such as `"timeoutSecs":0`, without braces or a leading comma. The number
    // after `__CHANNEL__:` is the channel whose messages `streamed` later joins.
    std::string run_payload(std::string_view command, std::string_view rest = "", std::string_view request = "r1",
                            int channel = 1) {
        std::string payload = "{\"id\":" + as_json(id) + ",\"requestId\":" + as_json(request) +
                              ",\"command\":" + as_json(command) + ",\"onOutput\":\"__CHANNEL__:" +
                              std::to_string(channel) + "\"";
        if (!rest.empty()) payload += "," + std::string(rest);
        return payload + "}";
    }
    std::string run(std::string_view command, std::string_view rest = "", std::string_view request = "r1") {
        return app.invoke("project_run", run_payload(command, rest, request));
    }
    std::future<framework::Reply> start(std::string_view command, std::string_view request = "r1") {
        return app.start("project_run", framework::Payload::json_text(run_payload(command, "", request)));
    }
    // The streamed text of the channel so far, joined.
    std::string streamed(std::uint32_t channel = 1) {
        std::string text;
        // Each message is a JSON string holding one piece of output. Joining them makes the checks
        // independent of how the pipe happened to split the text.
        for (const auto& message : app.capture().messages(channel)) text += json::parse(message)->as_string();
        return text;
    }
    std::string reply_of(std::future<framework::Reply>& pending) {
        // The wait is bounded so that a run that never ends fails its test instead of hanging it.
        // "no reply" is not JSON, so a caller that parses the answer gets nothing.
        if (pending.wait_for(testing::kWaitLimit) != std::future_status::ready) return "no reply";
        return testing::describe(pending.get());
    }

    // Members are initialised in the order they are declared, whatever the constructor's list
    // says. The clock must stay above `app`, which receives it, and `temp`, `root` and `project`
    // must keep their order because each is built from the one before.
    std::shared_ptr<framework::ManualClock> clock = std::make_shared<framework::ManualClock>();
    testing::TempDir temp;
    fs::path root;
    fs::path project;
    testing::TestApp app;
    std::string id;
};

// Waits, in real time, until the process no longer runs (its new parent reaps it in its own time).
bool wait_gone(pid_t pid) {
    return eventually([pid] { return process_gone(pid); });
}

TEST_F(Runs, HowARunEnds) {
    struct Case {
        std::string_view name, command, rest;
        std::string expected;
    };
    // A null exit code alone does not say why a run ended. The flags do: a limit of 0 sets
    // `timedOut` without starting the command, while a shell that kills itself leaves both
    // `timedOut` and `stopped` false. `cat; echo done` can finish only because `cat` meets the end
    // of its input at once.
    const Case cases[] = {
        // The error stream is kept as the output is (the two arrive in no fixed order between pipes).
        {"exit code", "printf err >&2; exit 3", "",
         R"({"exitCode":3,"output":"err","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
        {"success in the project folder", "pwd", "",
         R"({"exitCode":0,"output":")" + project.string() + R"(\n","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
        {"no time at all", "echo never", R"("timeoutSecs":0)",
         R"({"exitCode":null,"output":"","seconds":0.0,"timedOut":true,"stopped":false,"cut":false})"},
        {"ended by a signal", "kill -9 $$", "",
         R"({"exitCode":null,"output":"","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
        {"the run's environment", R"(printf '%s %s %s %s' "$CI" "$NO_COLOR" "$PYTHONUNBUFFERED" "$PYTHONIOENCODING")",
         "", R"({"exitCode":0,"output":"1 1 1 utf-8","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
        {"no input", "cat; echo done", "",
         R"({"exitCode":0,"output":"done\n","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
        {"invalid UTF-8", R"(printf '\377ok')", "",
         R"({"exitCode":0,"output":"\ufffdok","seconds":0.0,"timedOut":false,"stopped":false,"cut":false})"},
    };
    for (const auto& c : cases) {
        std::string expected(c.expected);
        // The writer copies non-ASCII text as it is.
        if (auto at = expected.find("\\ufffd"); at != std::string::npos) expected.replace(at, 6, "\xEF\xBF\xBD");
        EXPECT_EQ(run(c.command, c.rest), expected) << c.name;
    }
}

TEST_F(Runs, RefusalsComeAfterTheRegistration) {
    struct Case {
        std::string_view name;
        std::string command;
    };
    // The third command is 5 + 1996 = 2001 bytes, one over the limit. The last one passes its
    // length of 8 explicitly, because a string built from the literal alone would end at the NUL
    // and become a valid `echo a`. The white space case includes the ideographic space U+3000, so
    // trimming is not limited to ASCII.
    const Case cases[] = {
        {"empty", ""},
        {"white space only", " \t\n\u3000"},
        {"over 2,000 bytes", "echo " + std::string(1996, 'a')},
        {"a NUL character", std::string("echo a\0b", 8)},
    };
    for (const auto& c : cases) {
        // A cancel remembered for the id is used up by the refused run's registration, and the refused
        // run releases the id, so the next run under it starts and ends by itself.
        app.invoke("project_run_cancel", R"({"requestId":"r1"})");
        EXPECT_EQ(run(c.command), "rejected: Give one command line to run.") << c.name;
        // If the earlier cancel were still remembered, this run would use it up and report
        // `stopped` as true.
        EXPECT_EQ(json::parse(run("true"))->get("stopped")->as_bool(), false) << c.name;
    }
    // 2,000 bytes after trimming runs.
    EXPECT_EQ(json::parse(run("  echo " + std::string(1995, 'a') + "  "))->get("exitCode")->to_f64(), 0);
    EXPECT_EQ(app.invoke("project_run", R"({"id":"nope","requestId":"r","command":"true","onOutput":"__CHANNEL__:1"})"),
              "rejected: This project isn't in the list any more.");
}

TEST_F(Runs, KeepsTheStartAndTheEndOfLongOutput) {
    std::string source;
    // Counting numbers make a text without a repeating period, so a shifted or swapped half can't
    // pass for the right one. It grows to at least one byte over the limit, and both files are cut
    // from it.
    for (std::size_t i = 0; source.size() < project_run::kKeptBytes + 1; ++i)
        source += std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
    const std::string exact = source.substr(0, project_run::kKeptBytes);
    put(project / "exact.txt", exact);
    put(project / "over.txt", source.substr(0, project_run::kKeptBytes + 1));

    // Output of exactly `kKeptBytes` is still whole; the cut begins with the next byte.
    auto whole = json::parse(run("cat exact.txt"));
    EXPECT_EQ(whole->get("output")->as_string(), exact);
    EXPECT_FALSE(whole->get("cut")->as_bool());
    EXPECT_EQ(streamed(), exact);

    // Channel 2, because channel 1 already holds the messages of the first run and `streamed`
    // joins everything a channel has received.
    auto cut = json::parse(app.invoke("project_run", run_payload("cat over.txt", "", "r1", 2)));
    const std::string over = source.substr(0, project_run::kKeptBytes + 1);
    EXPECT_TRUE(cut->get("cut")->as_bool());
    const std::string kept = cut->get("output")->as_string();
    // The kept text is the two halves set side by side with no mark between them. With one byte
    // too many, just the byte at index `kKeptHalf` is missing.
    ASSERT_EQ(kept.size(), project_run::kKeptBytes);
    EXPECT_TRUE(kept.substr(0, project_run::kKeptHalf) == over.substr(0, project_run::kKeptHalf));
    EXPECT_TRUE(kept.substr(project_run::kKeptHalf) == over.substr(over.size() - project_run::kKeptHalf));
    // The limit applies to the reply only: the channel received every byte, the dropped one
    // included. Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(streamed(2) == over);
}

TEST(KeptOutput, TheRingKeepsTheLatestHalfInOrder) {
    // Chunks of awkward sizes, the last ones wrapping round the ring several times.
    std::string source;
    project_run::KeptOutput kept;
    // At least twice `kKeptBytes` is pushed. The first half-size part stays as the start, so at
    // least three times the size of the ring passes through it.
    for (std::size_t i = 0; source.size() < 2 * project_run::kKeptBytes; ++i) {
        // The sizes run from 1 to `kReadBytes` in a scattered order, so chunk ends seldom fall on
        // the edge of the ring. The letter changes with each chunk, which makes a wrong order
        // visible.
        std::string chunk(1 + (i * 7919) % project_run::kReadBytes, static_cast<char>('a' + i % 26));
        source += chunk;
        kept.push(chunk);
    }
    ASSERT_TRUE(kept.cut());
    const std::string bytes = kept.take();
    EXPECT_TRUE(bytes == source.substr(0, project_run::kKeptHalf) + source.substr(source.size() - project_run::kKeptHalf));
}

TEST_F(Runs, StopsByRequestId) {
    // A cancel before the run starts.
    app.invoke("project_run_cancel", R"({"requestId":"early"})");
    // The remembered cancel meets the run at its registration. The empty output shows that the
    // command printed nothing, not even its first echo.
    EXPECT_EQ(run("echo never; sleep 600", "", "early"),
              R"({"exitCode":null,"output":"","seconds":0.0,"timedOut":false,"stopped":true,"cut":false})");

    // A cancel while it runs.
    auto running = start("echo started; sleep 600", "r2");
    // Waits for the first output, so the shell is known to be running. Without this the cancel
    // could arrive early and repeat the case above, with an empty output.
    ASSERT_TRUE(app.capture().wait_messages(1, 1, testing::kWaitLimit));
    app.invoke("project_run_cancel", R"({"requestId":"r2"})");
    EXPECT_EQ(reply_of(running),
              R"({"exitCode":null,"output":"started\n","seconds":0.0,"timedOut":false,"stopped":true,"cut":false})");
}

TEST_F(Runs, ASecondRunUnderTheSameIdStopsTheFirst) {
    auto first = start("echo first; sleep 600", "same");
    ASSERT_TRUE(app.capture().wait_messages(1, 1, testing::kWaitLimit));
    // This call blocks until the second run has ended. Its registration under "same" is what stops
    // the first run, and the exit code 0 shows that the second was not stopped along with it.
    EXPECT_EQ(json::parse(run("echo second", "", "same"))->get("exitCode")->to_f64(), 0);
    auto ended = json::parse(reply_of(first));
    ASSERT_TRUE(ended) << reply_of(first);
    EXPECT_TRUE(ended->get("stopped")->as_bool());
    // The first run's release left the id to the second, which ran to its end.
}

TEST_F(Runs, ATimedOutRunLeavesNoProcess) {
    // The shell itself exits right after the echo, but the background `sleep` inherits the output
    // pipe and keeps it open, so the run goes on until its limit. The echo gives the test the
    // process id to watch.
    auto pending = start("sleep 600 & echo $!");
    ASSERT_TRUE(app.capture().wait_messages(1, 1, testing::kWaitLimit));
    const pid_t background = std::stoi(streamed());
    // The payload names no limit, so this is the default of 120 seconds. Waiting until the app
    // sleeps on the clock makes sure the advance below meets a limit that is already set.
    ASSERT_TRUE(clock->wait_for_sleep(120s, testing::kWaitLimit));
    // The process must still be there before the limit passes; otherwise the check at the end
    // would prove nothing.
    EXPECT_FALSE(process_gone(background));
    clock->advance(120s);
    auto ended = json::parse(reply_of(pending));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->get("timedOut")->as_bool());
    EXPECT_TRUE(ended->get("exitCode")->is_null());
    EXPECT_EQ(ended->get("seconds")->as_f64(), 120.0);
    // Polled, since a killed process may stay in the process table for a moment after the reply.
    EXPECT_TRUE(wait_gone(background));
}

TEST_F(Runs, TheLimitIsCappedAt600Seconds) {
    auto pending = app.start("project_run", framework::Payload::json_text(run_payload("sleep 1000", R"("timeoutSecs":900)")));
    // The payload asks for 900 seconds, yet the app sleeps for 600; a limit taken as given would
    // never match this wait.
    ASSERT_TRUE(clock->wait_for_sleep(600s, testing::kWaitLimit));
    clock->advance(600s);
    EXPECT_TRUE(json::parse(reply_of(pending))->get("timedOut")->as_bool());
}

TEST(RunResult, WritesSixKeysInOrder) {
    project_run::RunResult result;
    // A whole number of seconds is still written with its decimal, as 12.0, and an exit code that
    // was never set becomes null.
    result.seconds = 12;
    EXPECT_EQ(project_run::run_result_to_json(result),
              R"({"exitCode":null,"output":"","seconds":12.0,"timedOut":false,"stopped":false,"cut":false})");
    result.exit_code = -2;
    // JSON has no infinity, so the writer puts null in its place.
    result.seconds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(project_run::run_result_to_json(result),
              R"({"exitCode":-2,"output":"","seconds":null,"timedOut":false,"stopped":false,"cut":false})");
}

TEST(RunSeconds, RoundToOneDecimalHalvesAwayFromZero) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        double expected;
    };
    // 49,999,999 ns is just under half a tenth and gives 0.0, while 50,000,000 ns is exactly half
    // and goes up to 0.1. 1.25 s gives 1.3, where rounding halves to even would give 1.2.
    const Case cases[] = {{0ns, 0.0}, {49'999'999ns, 0.0}, {50'000'000ns, 0.1}, {1'250'000'000ns, 1.3}, {120s, 120.0}};
    for (const auto& c : cases) EXPECT_EQ(project_run::rounded_seconds(c.elapsed), c.expected) << c.elapsed.count();
}

// Uses the app and project of `Runs` for lists of commands that run in a copy of the project. Most
// tests end by counting the copy folders, because a copy has to go away however the list ended.
class StagedRuns : public Runs {
protected:
    std::string staged_payload(std::string_view commands, std::string_view rest = "",
                               std::optional<std::string_view> project = std::nullopt) {
        // The optional tells "use the picked project" from an id that is given but empty, which
        // one test needs. `commands` must be a finished JSON array, and the request id is "s1"
        // each time.
        std::string payload = "{\"id\":" + as_json(project ? *project : std::string_view(id)) +
                              ",\"requestId\":\"s1\",\"commands\":" + std::string(commands) +
                              ",\"staged\":[],\"onOutput\":\"__CHANNEL__:1\"";
        if (!rest.empty()) payload += "," + std::string(rest);
        return payload + "}";
    }
    std::string staged(std::string_view commands, std::string_view rest = "") {
        return app.invoke("project_run_staged", staged_payload(commands, rest));
    }
    fs::path copies() { return app.app().paths().data_dir / "test-copies"; }
    // The "copy-" folders left in the test copies folder.
    std::size_t copies_left() {
        std::size_t left = 0;
        // A `directory_iterator` on a folder that does not exist throws, and a refused list may
        // never have made the folder.
        if (!fs::exists(copies())) return 0;
        for (const auto& entry : fs::directory_iterator(copies()))
            if (entry.path().filename().string().starts_with("copy-")) ++left;
        return left;
    }
};

TEST_F(StagedRuns, RunInACopyThatIsGoneAfterwards) {
    put(project / "node_modules/dep/index.js", "dep");
    put(project / "src/main.txt", "main");
    // The first command shows that `node_modules` is a symbolic link in the copy and prints where
    // the copy lies. The second leaves a file in the build folder and then fails. The third shows
    // that a failing command does not end the list.
    const std::string commands =
        R"(["cat node_modules/dep/index.js src/main.txt; test -L node_modules && pwd","mkdir -p \"$CARGO_TARGET_DIR\" && printf %s \"$PYTHONDONTWRITEBYTECODE\" > \"$CARGO_TARGET_DIR/built\"; exit 1","echo third > made.txt"])";
    auto results = json::parse(staged(commands));
    ASSERT_TRUE(results && results->is_array());
    ASSERT_EQ(results->as_array().size(), 3u);
    const std::string output = results->as_array()[0].get("output")->as_string();
    EXPECT_TRUE(output.starts_with("depmain" + copies().string() + "/copy-")) << output;
    EXPECT_EQ(results->as_array()[1].get("exitCode")->to_f64(), 1);
    EXPECT_EQ(results->as_array()[2].get("exitCode")->to_f64(), 0);
    EXPECT_EQ(copies_left(), 0u);
    // The build folder is kept per project, next to the copies, and outlives them. The "1" in the
    // file is the value of PYTHONDONTWRITEBYTECODE that the command saw.
    EXPECT_EQ(read_file(copies() / ("target-" + id) / "built"), "1");
    EXPECT_FALSE(fs::exists(project / "made.txt"));
    // Removing the copy must delete the link to `node_modules` and not follow it, or the project's
    // own dependencies would be gone.
    EXPECT_EQ(read_file(project / "node_modules/dep/index.js"), "dep");
}

TEST_F(StagedRuns, ATimeOutEndsTheList) {
    auto pending = app.start("project_run_staged", framework::Payload::json_text(staged_payload(
                                                       R"(["echo one","echo two; sleep 600","echo three"])",
                                                       R"("timeoutSecs":5)")));
    // Two messages mean that the second command has printed, so the clock moves during that
    // command and not during the first.
    ASSERT_TRUE(app.capture().wait_messages(1, 2, testing::kWaitLimit));
    ASSERT_TRUE(clock->wait_for_sleep(5s, testing::kWaitLimit));
    clock->advance(5s);
    auto results = json::parse(reply_of(pending));
    ASSERT_TRUE(results && results->is_array());
    // The third command has no entry at all; the list ends with the result that timed out.
    ASSERT_EQ(results->as_array().size(), 2u);
    EXPECT_TRUE(results->as_array()[1].get("timedOut")->as_bool());
    EXPECT_EQ(streamed(), "one\ntwo\n");
    EXPECT_EQ(copies_left(), 0u);
}

TEST_F(StagedRuns, AnswersWithoutResults) {
    struct Case {
        std::string_view name, commands, expected;
    };
    // An empty list is a valid request with an empty answer. One blank command refuses the whole
    // list, so the caller gets no result for "echo one" either.
    const Case cases[] = {
        {"no commands", "[]", "[]"},
        {"a blank second command", R"(["echo one","  ","echo three"])", "rejected: Give one command line to run."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(staged(c.commands), c.expected) << c.name;
        EXPECT_EQ(copies_left(), 0u) << c.name;
    }
    // The id becomes part of the `target-` folder name, so its characters are checked. The last
    // one is a word with accented letters in UTF-8: letters outside ASCII are refused too.
    for (std::string_view bad : {"", "a-b", "a b", "\xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(app.invoke("project_run_staged", staged_payload("[\"true\"]", "", bad)),
                  "rejected: Unknown project.")
            << bad;
}

TEST_F(StagedRuns, ACancelWhileCopyingStopsTheFirstCommand) {
    // The cancel is in before the registration, as one that comes while the copy is made.
    app.invoke("project_run_cancel", R"({"requestId":"s1"})");
    // The one stopped result is the whole answer: a cancel ends the list just as a time-out does,
    // and the second command gets no entry.
    EXPECT_EQ(staged(R"(["echo one","echo two"])"),
              R"([{"exitCode":null,"output":"","seconds":0.0,"timedOut":false,"stopped":true,"cut":false}])");
    EXPECT_EQ(copies_left(), 0u);
}

}  // namespace
}  // namespace velmoran::projects::test
