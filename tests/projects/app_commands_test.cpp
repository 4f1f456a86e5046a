// Running apps through the commands on real processes: the address wait, how an app ends, stops that
// leave no process behind, the limits under concurrent starts, the kept ended apps, project removal and
// the exit step. The clock is a manual one: no test waits for a limit in real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "framework/clock.h"
#include "json/reader.h"
#include "lib/shutdown.h"
#include "proc/tree.h"
#include "projects/copy.h"
#include "projects/support.h"
#include "projects/terminals.h"
#include "projects/watch.h"

namespace velmoran::projects::test {
namespace {

using namespace std::chrono_literals;

// The options hold the same clock object as the fixture, so a test that advances its own copy
// moves the time the app under test reads.
testing::TestApp::Options manual_clock(const std::shared_ptr<framework::ManualClock>& clock) {
    testing::TestApp::Options options;
    options.clock = clock;
    return options;
}

// The processes of a session other than those already ended.
std::vector<pid_t> session_processes(pid_t session) {
    // The result is a snapshot. Tests that wait for a child to appear or go call this again
    // through eventually() instead of trusting one look.
    std::vector<pid_t> found;
    for (const auto& info : proc_tree::list_processes())
        if (info.session == session && !info.ended()) found.push_back(info.pid);
    return found;
}

// An absent member becomes nullopt, so "no exit code" can be compared directly with an expected
// std::optional.
std::optional<std::int64_t> number(const json::Value* value) {
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(value->to_f64());
}

// The local port an address names, or 0.
int port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return 0;
    return std::atoi(std::string(address.substr(colon + 1)).c_str());
}

// The status line of a GET / on 127.0.0.1:port.
std::string http_status_line(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    // A refused connection leaves the line empty, so the caller's comparison fails with a readable
    // difference.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // HTTP/1.0 requires no Host header, which keeps the request to its first line and the
        // blank line that ends it.
        const std::string_view request = "GET / HTTP/1.0\r\n\r\n";
        (void)::write(fd, request.data(), request.size());
        char buffer[256];
        // One read is taken, as only the status line at the very start of the response matters
        // here.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) line.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Without a '\r' find gives npos, and substr then returns whatever was read.
    return line.substr(0, line.find('\r'));
}

// Made before the app that reads it.
struct WithManualClock {
    std::shared_ptr<framework::ManualClock> clock = std::make_shared<framework::ManualClock>();
};

// Bases are constructed in the order they are listed, so WithManualClock must stay before
// ProjectTree: the constructor passes `clock` to ProjectTree. As a member of Apps itself the clock
// would not exist yet at that point.
class Apps : protected WithManualClock, public ProjectTree {
protected:
    Apps() : ProjectTree(manual_clock(clock)) { id = open(); }

    // Builds the arguments by hand so that a missing wait leaves "waitSecs" out altogether instead
    // of sending null. With a wait of 5 the text ends in ,"waitSecs":5}.
    std::string start_payload(const std::string& project, std::string_view command,
                              std::optional<int> wait_secs) {
        std::string payload = "{\"id\":" + json_text(project) + ",\"command\":" + as_json(command);
        if (wait_secs) payload += ",\"waitSecs\":" + std::to_string(*wait_secs);
        return payload + "}";
    }
    std::string start(std::string_view command, std::optional<int> wait_secs = std::nullopt) {
        return start_in(id, command, wait_secs);
    }
    std::string start_in(const std::string& project, std::string_view command, std::optional<int> wait_secs) {
        return app.invoke("project_app_start", start_payload(project, command, wait_secs));
    }
    // Returns before the command has answered, which lets a test move the clock, stop the app or
    // start others while this start is still pending.
    std::future<framework::Reply> start_later(const std::string& project, std::string_view command,
                                              std::optional<int> wait_secs = std::nullopt) {
        return app.start("project_app_start",
                         framework::Payload::json_text(start_payload(project, command, wait_secs)));
    }
    // Reads a reply that should be a JSON object. A refusal such as "rejected: ..." doesn't parse,
    // so the test fails with that text. ADD_FAILURE is used because the ASSERT_ macros can't leave
    // a function that returns a value.
    json::Value record(const std::string& reply) {
        auto value = json::parse(reply);
        if (!value || !value->is_object()) {
            ADD_FAILURE() << reply;
            return json::Value(json::Object{});
        }
        return *value;
    }
    std::vector<json::Value> listed(const std::string& project) {
        auto value = json::parse(call("project_apps", project));
        std::vector<json::Value> out;
        if (!value || !value->is_array()) {
            ADD_FAILURE() << "no list";
            return out;
        }
        for (const auto& item : value->as_array())
            out.push_back(item);
        return out;
    }
    std::string app_call(std::string_view command, const std::string& app_id) {
        return app.invoke(command, "{\"appId\":" + as_json(app_id) + "}");
    }
    // A refusal or any other reply that isn't a JSON string gives an empty text, so shell_of()
    // simply goes on polling.
    std::string output(const std::string& app_id) {
        auto text = json::parse(app_call("project_app_output", app_id));
        return text && text->is_string() ? text->as_string() : std::string();
    }
    // The shell's id, which an app that starts with `echo pid=$$` prints first; it is also its session's.
    pid_t shell_of(const std::string& app_id) {
        pid_t pid = 0;
        // Waits for the newline as well as for "pid=", since output may arrive in pieces and half
        // a number would name another process. For "pid=4321\n" `at` is 0 and `end` is 8, so
        // substr(4, 4) is "4321". If the line doesn't come in time the result stays 0.
        eventually([&] {
            const auto text = output(app_id);
            const auto at = text.find("pid=");
            const auto end = text.find('\n', at);
            if (at == std::string::npos || end == std::string::npos) return false;
            pid = std::atoi(text.substr(at + 4, end - at - 4).c_str());
            return true;
        });
        return pid;
    }
    bool ended(const std::string& project, const std::string& app_id) {
        for (const auto& item : listed(project))
            if (item.get("id")->as_string() == app_id) return !item.get("running")->as_bool();
        // An app that isn't listed counts as not ended, so waiting for an end can't succeed merely
        // because the entry vanished.
        return false;
    }
    std::string open_folder(const std::string& name) {
        fs::create_directories(root / name);
        return open(root / name);
    }

    std::string id;
};

TEST_F(Apps, AnswersOnceTheAddressIsKnownOrTheAppEnded) {
    // An empty address or exit_code means that the member must be absent from the reply.
    struct Case {
        std::string_view name, command;
        std::optional<std::string> address;
        bool running;
        std::optional<std::int64_t> exit_code;
    };
    // `exec sleep 300` keeps the running cases alive after they have printed. The ended ones
    // separate an exit code (1, 3) from a death by signal, which has no code to report.
    const Case cases[] = {
        {"any host", "printf 'Serving on http://0.0.0.0:8000/\\n'; exec sleep 300", "http://localhost:8000/",
         true, std::nullopt},
        {"on standard error", "echo 'ready at http://127.0.0.1:4100' >&2; exec sleep 300",
         "http://127.0.0.1:4100", true, std::nullopt},
        {"failing at once", "exit 1", std::nullopt, false, 1},
        {"its own code", "echo done; exit 3", std::nullopt, false, 3},
        {"ended by a signal", "kill -9 $$", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The wait of 5 seconds is on the manual clock, which this test doesn't advance, so an
        // answer shows that the address or the end was noticed, not that time ran out.
        auto reply = record(start(c.command, 5));
        EXPECT_EQ(reply.get("command")->as_string(), c.command) << c.name;
        EXPECT_EQ(reply.get("running")->as_bool(), c.running) << c.name;
        const auto* address = reply.get("address");
        EXPECT_EQ(address ? std::optional(address->as_string()) : std::nullopt, c.address) << c.name;
        EXPECT_EQ(number(reply.get("exitCode")), c.exit_code) << c.name;
    }
}

TEST_F(Apps, FindsAPythonServerAtItsPrintedAddress) {
    // Port 0 lets the system choose a free port, so the test can't clash with another server, and
    // the real port is known only from what Python prints.
    auto reply = record(start("/usr/bin/python3 -m http.server --bind 127.0.0.1 0", 5));
    ASSERT_NE(reply.get("address"), nullptr) << output(reply.get("id")->as_string());
    const std::string address = reply.get("address")->as_string();
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(address.back(), '/') << address;
    // A real request shows that the address leads to the server. The final slash is cut off first,
    // so that only the port follows the last colon.
    EXPECT_EQ(http_status_line(port_of(address.substr(0, address.size() - 1))), "HTTP/1.0 200 OK");
}

TEST_F(Apps, ASilentAppAnswersRunningWhenTheWaitIsOver) {
    struct Case {
        int wait_secs;
        std::chrono::milliseconds waited;
    };
    // The second case shows the cap: asked for 120 seconds, the command waits 30.
    const Case cases[] = {{5, 5s}, {120, 30s}};
    int n = 0;
    for (const auto& c : cases) {
        // The number after # is a shell comment that changes nothing in what runs but makes the
        // command lines differ. The first app is still running in the second round, and an
        // identical command would be refused.
        auto reply = start_later(id, "exec sleep 300 # " + std::to_string(++n), c.wait_secs);
        // The clock may move only once the command is asleep on it. If it moved earlier, the wait
        // would begin from the later time, and nothing would advance the clock again to end it.
        ASSERT_TRUE(clock->wait_for_sleep(c.waited, testing::kWaitLimit)) << c.wait_secs;
        clock->advance(c.waited);
        ASSERT_EQ(reply.wait_for(testing::kWaitLimit), std::future_status::ready);
        auto answer = record(testing::describe(reply.get()));
        EXPECT_TRUE(answer.get("running")->as_bool());
        EXPECT_EQ(answer.get("address"), nullptr);
    }
}

TEST_F(Apps, AWaitEndsWithTheAppOrItsEntry) {
    // Neither case moves the clock: the wait ends on the change itself.
    for (const bool removed : {false, true}) {
        // The removal case gets a folder of its own, because its project is gone afterwards.
        const std::string project = removed ? open_folder("removed") : id;
        auto reply = start_later(project, "exec sleep 300", 30);
        std::string app_id;
        // The start hasn't answered yet, so the app's id has to come from the list, which shows
        // the entry during the wait.
        ASSERT_TRUE(eventually([&] {
            auto items = listed(project);
            if (items.empty()) return false;
            app_id = items[0].get("id")->as_string();
            return true;
        }));
        // Makes sure the start is inside its wait before the app is stopped or removed; otherwise
        // the test might exercise an end that came before the wait.
        ASSERT_TRUE(clock->wait_for_sleep(30s, testing::kWaitLimit));
        if (removed)
            EXPECT_EQ(call("project_remove", project), "null");
        else
            EXPECT_EQ(app_call("project_app_stop", app_id), "null");
        ASSERT_EQ(reply.wait_for(testing::kWaitLimit), std::future_status::ready) << removed;
        auto answer = record(testing::describe(reply.get()));
        EXPECT_EQ(answer.get("id")->as_string(), app_id);
        // A stopped app answers ended; a removed one with the record made at its start.
        EXPECT_EQ(answer.get("running")->as_bool(), removed) << removed;
        EXPECT_EQ(answer.get("exitCode"), nullptr) << removed;
    }
}

TEST_F(Apps, WithoutAWaitAnswersAtOnce) {
    int n = 0;
    // Leaving waitSecs out, 0 and null all mean no wait.
    for (std::string_view rest : {"", ",\"waitSecs\":0", ",\"waitSecs\":null"}) {
        const std::string command =
            "printf 'http://localhost:3000/\\n'; exec sleep 300 # " + std::to_string(++n);
        auto reply =
            record(call("project_app_start", id, "\"command\":" + as_json(command) + std::string(rest)));
        EXPECT_TRUE(reply.get("running")->as_bool()) << rest;
        // The app does print an address, but the reply is made without waiting for output, so it
        // can't hold one.
        EXPECT_EQ(reply.get("address"), nullptr) << rest;
        const std::string app_id = reply.get("id")->as_string();
        EXPECT_EQ(app_id.size(), 13u);
        EXPECT_EQ(app_id[0], 'a');
        // Exact equality works because the manual clock stands still during the start.
        EXPECT_EQ(number(reply.get("startedAt")), clock->now_ms());
    }
}

TEST_F(Apps, RefusesCommandLinesThatAreNotOneLine) {
    // "exec sleep 300 #" is 16 bytes, so with 1,984 times 'x' the line is exactly 2,000 bytes, the
    // longest accepted. The x's sit in a shell comment, so the line still runs.
    const std::string padded = "exec sleep 300 #" + std::string(2'000 - 16, 'x');
    EXPECT_EQ(start("   "), "rejected: Give one command line to run.");
    EXPECT_EQ(start(padded + "x"), "rejected: Give one command line to run.");
    // The explicit length of 8 keeps the NUL byte and the 'b' after it; built from the literal
    // alone, the string would end at "echo a".
    EXPECT_EQ(start(std::string("echo a\0b", 8)), "rejected: Give one command line to run.");
    EXPECT_TRUE(record(start("  " + padded + "\n")).get("running")->as_bool())
        << "2,000 bytes after trimming";
    EXPECT_EQ(start_in("no-such-project", "echo", std::nullopt),
              "rejected: This project isn't in the list any more.");
    // A negative wait is refused while the arguments are read, so only the start of the message is
    // compared.
    EXPECT_EQ(call("project_app_start", id, "\"command\":\"echo\",\"waitSecs\":-1")
                  .rfind("rejected: invalid args", 0),
              0u);
}

TEST_F(Apps, StoppingEndsTheWholeTree) {
    // The shell puts one sleep in the background and then turns into the other through exec,
    // keeping its process id. The session therefore holds two processes, and the id printed by $$
    // stays valid.
    auto reply = record(start("echo pid=$$; sleep 300 & exec sleep 301"));
    const std::string app_id = reply.get("id")->as_string();
    const pid_t shell = shell_of(app_id);
    ASSERT_GT(shell, 0);
    // Stopping before the background child exists would prove nothing about the rest of the tree.
    ASSERT_TRUE(eventually([&] { return session_processes(shell).size() == 2; }));
    EXPECT_EQ(app_call("project_app_stop", app_id), "null");
    ASSERT_TRUE(eventually([&] { return ended(id, app_id); }));
    const auto after = listed(id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].get("exitCode"), nullptr);
    // Checked once, without polling: when the list shows the app as ended, its processes must be
    // gone already.
    EXPECT_TRUE(session_processes(shell).empty()) << "the background child too";
    EXPECT_EQ(app_call("project_app_stop", app_id), "null") << "an ended app";
    EXPECT_EQ(app_call("project_app_stop", "a000000000000"), "null") << "an unknown one";
    EXPECT_EQ(app_call("project_app_output", "a000000000000"),
              "rejected: That app isn't in the list any more.");
}

TEST_F(Apps, OutputComesWithoutEscapes) {
    // The app exits by itself, which ends the wait, and its standard output and standard error are
    // both expected in the one kept text.
    auto reply = record(start("printf '\\033[32mready\\033[0m\\n'; echo err >&2", 5));
    EXPECT_FALSE(reply.get("running")->as_bool());
    const std::string text = output(reply.get("id")->as_string());
    EXPECT_NE(text.find("ready\n"), std::string::npos) << text;
    EXPECT_NE(text.find("err\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(Apps, TheSameCommandRunsOnce) {
    const std::string plain = "exec sleep 300";
    const std::string serving = "printf 'http://localhost:4000/\\n'; exec sleep 300";
    ASSERT_TRUE(record(start(plain)).get("running")->as_bool());
    // The wait makes sure the address is known before the second start, whose refusal quotes it.
    ASSERT_TRUE(record(start(serving, 5)).get("address"));
    EXPECT_EQ(start(plain), "rejected: \"exec sleep 300\" is running already.");
    // The spaces around the command don't make it a different one: it is compared, and quoted in
    // the refusal, in its trimmed form.
    EXPECT_EQ(start("  " + serving + " "),
              "rejected: \"" + serving + "\" is running already at http://localhost:4000/.");
    // Another project may run it.
    EXPECT_TRUE(record(start_in(open_folder("other"), plain, std::nullopt)).get("running")->as_bool());
}

TEST_F(Apps, LimitsHoldUnderConcurrentStarts) {
    std::map<std::string, int> outcomes;
    // Replies that carry a record differ by id, so they are all counted as "started"; refusals are
    // counted by their full text. The ASSERT inside leaves only this lambda, not the test.
    auto tally = [&](std::vector<std::future<framework::Reply>>& replies) {
        outcomes.clear();
        for (auto& reply : replies) {
            ASSERT_EQ(reply.wait_for(testing::kWaitLimit), std::future_status::ready);
            const std::string text = testing::describe(reply.get());
            ++outcomes[text.rfind("rejected: ", 0) == 0 ? text : "started"];
        }
    };
    std::vector<std::future<framework::Reply>> replies;
    // The commands differ by number, so the limit refuses the surplus and not the rule against
    // running the same command twice.
    for (int i = 0; i < 8; ++i)
        replies.push_back(start_later(id, "exec sleep 300 # " + std::to_string(i)));
    tally(replies);
    EXPECT_EQ(outcomes,
              (std::map<std::string, int>{
                  {"started", 3},
                  {"rejected: 3 apps of this project are running already: stop one first (project_stop).", 5},
              }));

    // Three more projects, none asked for more than 3: only the 6 in all limit the eight starts.
    replies.clear();
    // The eight starts fall 3, 3 and 2 on the new projects (i % 3), which keeps them within the
    // limit per project. The 3 apps from the first part are still running, so 3 more reach the
    // total of 6 and 5 are refused.
    const std::string others[] = {open_folder("b"), open_folder("c"), open_folder("d")};
    for (int i = 0; i < 8; ++i)
        replies.push_back(start_later(others[i % 3], "exec sleep 300 # " + std::to_string(i)));
    tally(replies);
    EXPECT_EQ(outcomes, (std::map<std::string, int>{
                            {"started", 3},
                            {"rejected: 6 apps are running already: stop one first (project_stop).", 5},
                        }));
}

TEST_F(Apps, KeepsTheTwoLatestEndedAppsOfAProject) {
    for (int i = 1; i <= 5; ++i) {
        // Moving the clock by a millisecond gives the starts distinct times, so which app is the
        // latest is never a tie.
        clock->advance(1ms);
        EXPECT_FALSE(record(start("exit 0 # " + std::to_string(i), 5)).get("running")->as_bool());
    }
    // Each start has made way already: the new app and the two latest of those ended before it.
    ASSERT_EQ(listed(id).size(), 3u);
    clock->advance(1ms);
    // This start drops "exit 0 # 3": of the ended apps only 5 and 4 stay, and the list runs from
    // the newest start to the oldest.
    ASSERT_TRUE(record(start("exec sleep 300")).get("running")->as_bool());
    std::vector<std::string> commands;
    for (const auto& item : listed(id))
        commands.push_back(item.get("command")->as_string());
    EXPECT_EQ(commands, (std::vector<std::string>{"exec sleep 300", "exit 0 # 5", "exit 0 # 4"}));
    // A start of an ended app's command takes its place.
    clock->advance(1ms);
    // The old entry of "exit 0 # 4" is replaced, not listed twice, and its new start time puts it
    // first.
    ASSERT_FALSE(record(start("exit 0 # 4", 5)).get("running")->as_bool());
    commands.clear();
    for (const auto& item : listed(id))
        commands.push_back(item.get("command")->as_string());
    EXPECT_EQ(commands, (std::vector<std::string>{"exit 0 # 4", "exec sleep 300", "exit 0 # 5"}));
    EXPECT_EQ(call("project_apps", "no-such-project"), "[]");
}

TEST_F(Apps, RemovingAProjectEndsWhatRunsForIt) {
    const std::string other = open_folder("other");
    const std::string mine = record(start("echo pid=$$; sleep 300 & exec sleep 301")).get("id")->as_string();
    const std::string theirs =
        record(start_in(other, "echo pid=$$; exec sleep 300", std::nullopt)).get("id")->as_string();
    const pid_t shell = shell_of(mine);
    ASSERT_TRUE(eventually([&] { return session_processes(shell).size() == 2; }));
    // The project also gets a terminal, a watcher and a copies folder, so the removal has one of
    // each kind to clear up. The other project's app, watcher and folder must survive it.
    ASSERT_TRUE(
        json::parse(call("project_term_open", id, R"("cols":80,"rows":24,"onEvent":"__CHANNEL__:1")")));
    ASSERT_EQ(call("project_watch", id), "null");
    ASSERT_EQ(call("project_watch", other), "null");
    const fs::path copies = project_copy::test_copies_dir(app.app().paths().data_dir).value();
    fs::create_directories(copies / ("target-" + id));
    fs::create_directories(copies / ("target-" + other));

    EXPECT_EQ(call("project_remove", id), "null");
    // The app list, terminals and watchers must be right as soon as the removal answers; the
    // processes and the copies folder are polled, so they may go a little later.
    EXPECT_EQ(call("project_apps", id), "[]");
    EXPECT_TRUE(eventually([&] { return session_processes(shell).empty(); }));
    EXPECT_EQ(app.app().state<project_term::Terminals>()->open_count(), 0u);
    EXPECT_EQ(app.app().state<project_watch::Watchers>()->ids(), std::vector<std::string>{other});
    EXPECT_TRUE(eventually([&] { return !fs::exists(copies / ("target-" + id)); }));
    EXPECT_TRUE(fs::exists(copies / ("target-" + other)));
    EXPECT_FALSE(ended(other, theirs));
    EXPECT_EQ(call("project_watch", id), "rejected: This project isn't in the list any more.");
    EXPECT_EQ(call("project_remove", "no-such-project"), "null");
}

TEST_F(Apps, TheExitStepEndsEveryRunningApp) {
    const std::string first = record(start("echo pid=$$; sleep 300 & exec sleep 301")).get("id")->as_string();
    const std::string second =
        record(start_in(open_folder("other"), "echo pid=$$; exec sleep 300", std::nullopt))
            .get("id")
            ->as_string();
    // Reading both ids also waits until both shells have really started, so the exit step has
    // something to end in either project.
    const pid_t shells[] = {shell_of(first), shell_of(second)};
    ASSERT_TRUE(eventually([&] { return session_processes(shells[0]).size() == 2; }));
    auto steps = lib::stop_steps(app.app());
    // Only the step named "project apps" is run, so the ends seen below are its doing and not
    // another step's.
    std::vector<lib::StopStep> mine;
    for (auto& step : steps)
        if (step.name == "project apps") mine.push_back(step);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(lib::run_stop_steps(mine).empty());
    // No polling here: the step must not return before the processes are gone, or they could
    // outlive the program.
    for (pid_t shell : shells)
        EXPECT_TRUE(session_processes(shell).empty()) << shell;
}

}  // namespace
}  // namespace velmoran::projects::test
