/*
 * Runs the tool's `run` inside the test process against a TableApp, with string streams for its
 * input and output, and compares exit code, output and errors. Streams are new for each `run_cli`
 * call, but the app lives for the whole test, so what one call stores the next can see. Two tests
 * go further: one hands over a real file descriptor, the other watches output from a second thread
 * while a manual clock is moved. The last tests call `nearest_names` and `help` directly on the
 * registered command table.
 */
#include "cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ext/stdio_sync_filebuf.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/table.h"
#include "commands/test_commands.h"

namespace velmoran::cli {
namespace {

using lib_test::TableApp;

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// The arguments start after the program's name. No descriptor is passed, so channel lines land in
// `out` among the others, and the default input is at its end from the start.
Outcome run_cli(TableApp& t, std::vector<std::string> args, std::string input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = run(args, t.host(), {in, out, err});
    return {code, out.str(), err.str()};
}

// Standard output that another thread may watch while the tool writes it.
class WatchedOutput : public std::streambuf {
public:
    // Whether `text` was written within `limit`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock before any waiting, so text written before the
        // call counts too. The whole text is searched each time, so a match split over several
        // writes is still found. On a timeout the result is that of a last check.
        return written_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    // This buffer never sets a put area, so single characters come here at once and longer runs go
    // to `xsputn`; nothing sits unseen until a flush. An end-of-file argument carries no
    // character, and `not_eof` turns it into a value that means success.
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        {
            // The lock ends with this block, before the notify, so a woken waiter can take the
            // mutex straight away.
            std::lock_guard lock(mutex_);
            text_.append(bytes, static_cast<std::size_t>(count));
        }
        written_.notify_all();
        // Anything less than the full count would make the stream set its bad bit.
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::string text_;
};

// Line feeds are dropped and one at the very end adds no empty line, but blank lines in between
// are kept, so a stray one would break a comparison.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string write_file(const TableApp& t, const std::string& name, const std::string& content) {
    auto path = (t.root() / name).string();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is handed to the tool.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A reply goes to standard output with code 0, a rejection to standard error with code 1, and the
// other stream stays empty. The stream_numbers row prints just its reply, 2, because its messages
// are shown only with --channels.
TEST(CliInvoke, PrintsTheReplyOrTheRejection) {
    TableApp t;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"invoke", "memory_add", R"({"text":"tea","origin":"user"})"}, 0, "\"tea|user|none\"\n", ""},
        {{"invoke", "memory_list"}, 0, "[]\n", ""},
        {{"invoke", "memory_delete", R"({"id":"x"})"},
         1,
         "",
         "invalid args `id` for command `memory_delete`: invalid type: string \"x\", expected i64\n"},
        {{"invoke", "nonexistent_cmd", "{}"}, 1, "", "Command nonexistent_cmd not found\n"},
        {{"invoke", "stream_numbers", R"({"onChunk":"__CHANNEL__:3","count":2})"}, 0, "2\n", ""},
    };
    for (const auto& c : cases) {
        auto got = run_cli(t, c.args);
        EXPECT_EQ(got.code, c.code) << c.args[1];
        EXPECT_EQ(got.out, c.out) << c.args[1];
        EXPECT_EQ(got.err, c.err) << c.args[1];
    }
}

TEST(CliInvoke, PrintsChannelMessagesAndEventsBeforeTheReply) {
    TableApp t;
    auto streamed =
        run_cli(t, {"invoke", "stream_numbers", R"({"onChunk":"__CHANNEL__:3","count":2})", "--channels"});
    EXPECT_EQ(streamed.code, 0);
    EXPECT_EQ(lines_of(streamed.out), (std::vector<std::string>{R"({"channel":3,"message":0})",
                                                                R"({"channel":3,"message":1})", "2"}));
    auto task = run_cli(
        t, {"invoke", "task_stream_cmd", R"({"onProgress":"__CHANNEL__:4","count":1})", "--channels"});
    EXPECT_EQ(lines_of(task.out), (std::vector<std::string>{R"({"channel":4,"message":{"done":0}})", "1"}));
    // Both flags are on, but this command sends nothing on a channel, so the event's line alone
    // comes before the null reply.
    auto event = run_cli(t, {"invoke", "emit_event_cmd", R"({"name":"app-menu"})", "--events", "--channels"});
    EXPECT_EQ(lines_of(event.out),
              (std::vector<std::string>{R"({"event":"app-menu","payload":"payload"})", "null"}));
}

// The tool's own standard output: channel lines are written to its descriptor straight, the other
// lines through the stream over it, and they must still come out whole and in order.
TEST(CliInvoke, ChannelLinesWrittenToTheDescriptorKeepTheirPlaceAmongTheOthers) {
    TableApp t;
    // Longer than a usual stdio buffer, so this line can't simply sit in memory until the end.
    const std::string big(300000, 'x');
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"invoke", "stream_numbers", R"({"onChunk":"__CHANNEL__:3","count":2000})", "--channels"}, ""},
        {{"invoke", "emit_event_cmd", R"({"name":"app-menu"})", "--events", "--channels"}, ""},
        {{"batch"}, "stream_numbers {\"onChunk\":\"__CHANNEL__:5\",\"count\":2}\necho_text_arg {\"value\":\"" +
                        big + "\"}\n"},
    };
    for (const auto& [args, input] : cases) {
        std::istringstream in(input), in_again(input);
        std::ostringstream expected, err;
        // The run without a descriptor sets the expected text. Comparing the two works because
        // these commands give the same output when repeated on one app.
        ASSERT_EQ(run(args, t.host(), {in, expected, err}), 0) << args[1];
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        // This buffer passes text on to the FILE, which has a buffer of its own, while channel
        // lines go to the descriptor beneath it. Text still held in the FILE must be flushed
        // before a channel line is written, or it would come out after that line.
        __gnu_cxx::stdio_sync_filebuf<char> buffer(file);
        std::ostream out(&buffer);
        EXPECT_EQ(run(args, t.host(), {in_again, out, err, fileno(file)}), 0) << args[1];
        out.flush();
        std::rewind(file);
        std::string written;
        char piece[65536];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
            written.append(piece, n);
        std::fclose(file);
        EXPECT_EQ(written, expected.str()) << args[1];
        // Two runs that failed alike would still be equal, so error lines are ruled out
        // separately.
        EXPECT_EQ(written.find("\"error\""), std::string::npos) << written.substr(0, 200);
    }
}

TEST(CliInvoke, TakesThePayloadFromAFileOrAsBytesWithHeaders) {
    TableApp t;
    auto json_file = write_file(t, "payload.json", R"({"text":"from file","origin":"model"})");
    EXPECT_EQ(run_cli(t, {"invoke", "memory_add", "@" + json_file}).out, "\"from file|model|none\"\n");

    auto body = write_file(t, "body.bin", "abc");
    // The reply holds the body's size, 3 for "abc", and the header's value, which arrives with its
    // %20 still encoded.
    auto raw = run_cli(t, {"invoke", "raw_request_cmd", "--bytes", body, "--header", "X-Name=n%20b.txt"});
    EXPECT_EQ(raw.out, "\"3 n%20b.txt\"\n");
    // A bytes payload is refused by every JSON argument.
    auto refused = run_cli(t, {"invoke", "echo_opt_text", "--bytes", body});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "invalid args `value` for command `echo_opt_text`: command echo_opt_text expected a value for "
              "key value "
              "but the IPC call used a bytes payload\n");
}

TEST(CliInvoke, WritesABinaryReplyToTheOutFileOrStandardOutput) {
    TableApp t;
    auto target = (t.root() / "reply.png").string();
    auto to_file = run_cli(t, {"invoke", "bytes_reply_cmd", "--out", target});
    EXPECT_EQ(to_file.code, 0);
    EXPECT_EQ(to_file.out, "");
    std::ifstream in(target, std::ios::binary);
    // The bytes are compared raw: the reply is neither quoted nor turned into JSON.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x89PNG");
    // Unlike a JSON reply, a binary one gets no line feed after it, which would damage a
    // redirected file.
    EXPECT_EQ(run_cli(t, {"invoke", "bytes_reply_cmd"}).out, "\x89PNG");
}

// Each row is refused as a usage error, with the usage text on standard error and nothing on
// standard output. That includes a payload file that can't be read and a --header without --bytes.
TEST(CliInvoke, RefusesMalformedArguments) {
    TableApp t;
    const std::vector<std::string> bad[] = {
        {"invoke"},
        {"invoke", "memory_list", "--nope"},
        {"invoke", "memory_list", "{}", "{}"},
        {"invoke", "memory_list", "--out"},
        {"invoke", "memory_list", "--header", "x=1"},
        {"invoke", "memory_list", "@/no/such/file"},
        {"frobnicate"},
        {},
    };
    for (const auto& args : bad) {
        auto got = run_cli(t, args);
        // Rows hold from none to four arguments, so the third is named only where there is one.
        EXPECT_EQ(got.code, kExitUsage) << (args.size() > 2 ? args[2] : "");
        EXPECT_NE(got.err.find("usage: velmoran-cli invoke NAME"), std::string::npos);
        EXPECT_EQ(got.out, "");
    }
    EXPECT_TRUE(t.store->deleted.empty());
}

TEST(CliBatch, RunsTheLinesInOrderInOneApp) {
    TableApp t;
    const std::string input =
        "memory_delete {\"id\":1}\n"
        "memory_list\n"
        "\n"
        "nope_command_x {}\n"
        "stream_numbers {\"onChunk\":\"__CHANNEL__:2\",\"count\":1}\n"
        "memory_delete {\"id\":2}\r\n"
        "memory_list {}\n";
    auto got = run_cli(t, {"batch"}, input);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(lines_of(got.out), (std::vector<std::string>{
                                     R"({"line":1,"reply":null})",
                                     R"({"line":2,"reply":[1]})",
                                     R"({"line":4,"error":"Command nope_command_x not found"})",
                                     R"({"channel":2,"message":0})",
                                     R"({"line":5,"reply":1})",
                                     R"({"line":6,"reply":null})",
                                     R"({"line":7,"reply":[1,2]})",
                                 }));
}

// The output is JSON text and must be valid UTF-8, so U+FFFD (ef bf bd) stands in for what can't
// be decoded. The surrogate ed a0 80 gives three of them, since a0 may not follow ed and each byte
// is then bad by itself; the lone c3 gives one.
TEST(CliBatch, BytesThatAreNotUtf8ComeOutAsReplacementCharacters) {
    TableApp t;
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"stray bytes", "\xff\xfe_cmd {}\n",
         "{\"line\":1,\"error\":\"Command \xef\xbf\xbd\xef\xbf\xbd_cmd not found\"}"},
        {"a character cut short", "caf\xc3 {}\n",
         "{\"line\":1,\"error\":\"Command caf\xef\xbf\xbd not found\"}"},
        {"an encoded surrogate", "\xed\xa0\x80x {}\n",
         "{\"line\":1,\"error\":\"Command \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx not found\"}"},
    };
    for (const auto& c : cases) {
        auto got = run_cli(t, {"batch"}, c.input);
        EXPECT_EQ(lines_of(got.out), std::vector<std::string>{c.expected}) << c.name;
    }
    // A name from the arguments gets the same replacement in the plain error text.
    auto invoked = run_cli(t, {"invoke", "\xff_cmd", "{}"});
    EXPECT_EQ(invoked.err, "Command \xef\xbf\xbd_cmd not found\n");
}

// The " &" at the end of the first line sends it to the background. Replies therefore come in the
// order the lines finish, 2 before 1, and the line number is what ties each to its request.
TEST(CliBatch, ABackgroundLineDoesNotHoldTheNextOnesAndIsWaitedForAtTheEnd) {
    // Under this clock the 1000 ms sleep ends only when the test moves time, so the order doesn't
    // hang on the machine's speed.
    auto clock = std::make_shared<framework::ManualClock>();
    TableApp t(clock);
    const std::string input =
        "task_sleep_echo {\"tag\":\"slow\",\"waitMs\":1000} &\n"
        "memory_delete {\"id\":7}\n";
    std::istringstream in(input);
    WatchedOutput watched;
    std::ostream out(&watched);
    std::ostringstream err;
    std::thread advance([&] {
        // The background task sleeps until time moves, so the second line's reply must come first; only
        // then does time move, and the batch can only end after the first line's reply.
        clock->wait_for_sleepers(1, testing::kWaitLimit);
        // Not an ASSERT, which would leave the lambda early: time would then never move, and `run`
        // would wait for the sleeping task forever.
        EXPECT_TRUE(watched.wait_for(R"({"line":2,)", testing::kWaitLimit));
        // Exactly the task's waitMs. Moving time before the task sleeps would start its sleep from
        // the later time, with nothing left to end it.
        clock->advance(std::chrono::milliseconds(1000));
    });
    const std::vector<std::string> args{"batch"};
    // Returns only after the background line has replied, so the thread above has to be running
    // already.
    int code = run(args, t.host(), {in, out, err});
    advance.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(t.store->deleted.size(), 1u);
    EXPECT_EQ(lines_of(watched.text()),
              (std::vector<std::string>{R"({"line":2,"reply":null})", R"({"line":1,"reply":"slow"})"}));
}

}  // namespace
}  // namespace velmoran::cli

namespace velmoran::cli {
namespace {

// A slip of the keys or a half-remembered word finds the command meant; a name like no command's
// finds none, so the tool suggests nothing rather than something unrelated.
TEST(CliSuggestions, NameTheNearestRegisteredCommands) {
    struct Case {
        std::string_view typed;
        std::vector<std::string_view> first;  // the nearest names, in order, as far as given
    };
    const Case cases[] = {
        {"memory_lsit", {"memory_list"}},
        {"memroy_list", {"memory_list"}},
        {"memorylist", {"memory_list"}},
        {"conversation_list", {"conversations_list"}},
        {"servers_lists", {"servers_list"}},
        {"nonexistent_cmd", {}},
        {"xyz", {}},
    };
    for (const auto& c : cases) {
        auto near = nearest_names(c.typed, lib::command_table());
        // An empty `first` means that no suggestion at all may be given.
        if (c.first.empty()) {
            EXPECT_TRUE(near.empty()) << c.typed << " -> " << (near.empty() ? "" : near[0]);
            continue;
        }
        // Stops here if there are too few names, as the loop below indexes `near` up to the size
        // of `first`.
        ASSERT_GE(near.size(), c.first.size()) << c.typed;
        EXPECT_LE(near.size(), 5u) << c.typed;
        for (std::size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(near[i], c.first[i]) << c.typed;
    }
    // A word inside several names lists them, nearest first.
    auto memories = nearest_names("memory", lib::command_table());
    ASSERT_FALSE(memories.empty());
    for (auto n : memories)
        EXPECT_TRUE(n.starts_with("memory")) << n;
}

// Each command's line says how it runs and which keys its call reads, optional ones marked, and
// nothing of what the core fills in itself (the application, its state).
TEST(CliHelp, GivesEachCommandItsKindAndArguments) {
    const std::string text = help(lib::command_table());
    // Finds a command's line by the line feed, two spaces, the name and one more space, so a
    // longer name with the same start doesn't match. A missing command gives an empty string,
    // which then fails the comparison.
    auto line_of = [&](std::string_view name) {
        const std::string start = fmt::format("\n  {} ", name);
        auto at = text.find(start);
        if (at == std::string::npos) return std::string();
        auto end = text.find('\n', at + 1);
        // Skips the line feed and the two spaces: with `at` 100 and `end` 140, the 37 characters
        // from 103 to 139 are kept.
        std::string line = text.substr(at + 3, end - at - 3);
        // Columns are padded; one space stands for each gap here.
        std::string squeezed;
        for (char ch : line)
            if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
        return squeezed;
    };
    EXPECT_EQ(line_of("memory_update"), "memory_update sync id, text?, pinned?");
    // A command without arguments must end at its kind: squeezing leaves one space of any trailing
    // padding, and that would fail here.
    EXPECT_EQ(line_of("memory_list"), "memory_list sync");
    EXPECT_EQ(line_of("cloud_chat"), "cloud_chat task requestId, connectionId, model, body, ollama?, onChunk (channel)");
    EXPECT_TRUE(text.starts_with(usage()));
    EXPECT_NE(text.find("--flavour dev|test|release"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::cli
