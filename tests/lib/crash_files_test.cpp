// Crash texts as a crashing process leaves them: one helper run per failure, each ending as it would
// without the recording (the signal, the core dump), with the exact head of the text and a stack trace
// after it; a panic the process survived gives way to a fatal one, and goes at a clean exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "helper_process.h"
#include "updates/feedback.h"

namespace velmoran::feedback {
namespace {

namespace fs = std::filesystem;
using shell_test::Helper;
using shell_test::TempDir;

// The sanitizers of a VELMORAN_SANITIZE build would report these signals themselves.
const std::map<std::string, std::optional<std::string>> kEnv = {
    {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0"}};

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string head(std::string_view thread, std::string_view place, std::string_view message) {
    const std::string at(place.substr(0, place.rfind(':')));
    return "Velmoran/0.3.0 linux\nthread: " + std::string(thread) + "\nat: " + at + "\npanicked at " +
           std::string(place) + ":\n" + std::string(message) + "\n\n";
}

// Whether a frame line names its function: a signal's frames are "module(mangled+offset) [address]"
// ("module(+offset)" without a name), the others' "name (module+offset)" (the bare module without one).
bool names_a_function(std::string_view frame) {
    if (!frame.starts_with("/")) return !frame.empty();
    const auto open = frame.find('(');
    return open != std::string_view::npos && open + 1 < frame.size() && frame[open + 1] != '+';
}

// The trace after the head: numbered frames from 0, at least two of them, some naming their function,
// and one holding `frame` when it is given.
void expect_trace(std::string_view trace, const std::string& mode, std::string_view frame = {}) {
    EXPECT_EQ(trace.substr(0, 6), "   0: ") << mode;
    EXPECT_NE(trace.find("\n   1: "), std::string_view::npos) << mode << ": " << trace;
    EXPECT_EQ(trace.find("\n\n"), std::string_view::npos) << mode;
    bool named = false;
    for (std::size_t at = 0; at < trace.size() && !named;) {
        const auto end = std::min(trace.find('\n', at), trace.size());
        const std::string_view line = trace.substr(at, end - at);
        const auto colon = line.find(": ");
        named = colon != std::string_view::npos && names_a_function(line.substr(colon + 2));
        at = end + 1;
    }
    EXPECT_TRUE(named) << mode << ": " << trace;
    if (!frame.empty()) EXPECT_NE(trace.find(frame), std::string_view::npos) << mode << ": " << trace;
}

TEST(CrashFiles, EachFatalFailureLeavesItsText) {
    struct Case {
        std::vector<std::string> args;
        int signal;
        std::string thread;
        std::string message;
        bool printed_place = false;  // the helper prints the panic's place first
    };
    const std::string sigsegv = "fatal signal 11 (SIGSEGV)";
    const Case cases[] = {
        {{"crash-signal"}, SIGSEGV, "main", sigsegv},
        {{"crash", "null-write"}, SIGSEGV, "main", sigsegv},
        {{"crash", "abort"}, SIGABRT, "main", "fatal signal 6 (SIGABRT)"},
        // The terminate path's text, not the SIGABRT that follows it.
        {{"crash-terminate"}, SIGABRT, "main", "the helper gave up"},
        {{"crash", "uncaught"}, SIGABRT, "main", "the helper gave up"},
        {{"crash", "panic"}, SIGABRT, "main", "two lines:\nthe second", true},
        {{"crash", "deep-recursion"}, SIGSEGV, "deep", sigsegv},
        // The fatal text replaces the one of the panic the process survived before.
        {{"crash", "survived-then-fatal"}, SIGSEGV, "main", sigsegv},
    };
    for (const auto& c : cases) {
        TempDir data;
        std::vector<std::string> args = {c.args[0], data.path().string()};
        if (c.args.size() > 1) args.push_back(c.args[1]);
        const std::string mode = args.back();
        Helper helper(args, kEnv);
        std::string place = "unknown:0:0";
        if (c.printed_place) {
            auto line = helper.line();
            ASSERT_TRUE(line && line->starts_with("place ")) << mode;
            place = line->substr(6);
        }
        if (mode == "survived-then-fatal") EXPECT_EQ(helper.line(), "survived");
        EXPECT_EQ(helper.wait().signal, c.signal) << mode;
        const std::string text = read(data.path() / "last-crash.txt");
        const std::string expected = head(c.thread, place, c.message);
        EXPECT_EQ(text.substr(0, expected.size()), expected) << mode;
        // The recursion that ran the stack out is in the trace, by name.
        const std::string_view frame = mode == "deep-recursion" ? "(_Z7recursei+" : "";
        if (text.size() >= expected.size()) expect_trace(std::string_view(text).substr(expected.size()), mode, frame);
        EXPECT_LE(text.size(), kMaxCrashBytes);
    }
}

TEST(CrashFiles, APanicOnAThreadWithoutNameSaysSo) {
    TempDir data;
    Helper helper({"crash", data.path().string(), "unnamed-panic"}, kEnv);
    EXPECT_EQ(helper.wait().signal, SIGABRT);
    const std::string text = read(data.path() / "last-crash.txt");
    EXPECT_TRUE(text.starts_with("Velmoran/0.3.0 linux\nthread: unnamed\nat: ")) << text;
    const std::string_view message = ":\non a thread of nobody's\n\n";
    const auto at = text.find(message);
    ASSERT_NE(at, std::string::npos) << text;
    expect_trace(std::string_view(text).substr(at + message.size()), "unnamed-panic");
}

TEST(CrashFiles, ASurvivedPanicGoesAtTheCleanExit) {
    TempDir data;
    Helper helper({"crash", data.path().string(), "survived-then-exit"}, kEnv);
    EXPECT_EQ(helper.line(), "survived");
    EXPECT_TRUE(helper.wait().success());
    EXPECT_FALSE(fs::exists(data.path() / "last-crash.txt"));
}

TEST(CrashFiles, TheLastCrashBecomesThePendingOneAtStart) {
    TempDir data;
    std::ofstream(data.path() / "last-crash.txt") << "the crash before";
    std::ofstream(data.path() / "pending-crash.txt") << "an older one";
    // Run in a helper: installing the recording here would leave it in the test process.
    Helper helper({"crash-terminate", data.path().string()}, kEnv);
    helper.wait();
    EXPECT_EQ(read(data.path() / "pending-crash.txt"), "the crash before");
    EXPECT_TRUE(read(data.path() / "last-crash.txt").starts_with(head("main", "unknown:0:0", "the helper gave up")));
}

TEST(CrashText, IsCutToTheLimitOnACharacterBoundary) {
    const std::string head_text = crash_text("main", PanicPlace{}, std::nullopt, "");
    ASSERT_EQ(head_text, "Velmoran/0.3.0 linux\nthread: main\nat: unknown:0\npanicked at unknown:0:0\n\n");
    struct Case {
        const char* name;
        std::size_t filler;     // ASCII bytes of trace before the tail
        std::string tail;       // then this
        std::size_t kept;       // bytes of the whole text that stay
    };
    const std::size_t room = kMaxCrashBytes - head_text.size();
    const Case cases[] = {
        {"exactly the limit stays whole", room, "", kMaxCrashBytes},
        {"one byte over", room, "x", kMaxCrashBytes},
        // "€" is E2 82 AC; with its first byte at 65,535 the cut falls inside it.
        {"a three-byte character across the limit", room - 1, "\xE2\x82\xAC" + std::string(5000, 'y'),
         kMaxCrashBytes - 1},
        {"a three-byte character whose last byte is the limit's", room - 2, "\xE2\x82\xAC" "z", kMaxCrashBytes - 2},
        {"a character that ends right at the limit", room - 3, "\xE2\x82\xAC" "z", kMaxCrashBytes},
    };
    for (const auto& c : cases) {
        const std::string trace = std::string(c.filler, 't') + c.tail;
        const std::string text = crash_text("main", PanicPlace{}, std::nullopt, trace);
        EXPECT_EQ(text.size(), c.kept) << c.name;
        EXPECT_EQ(text, (head_text + trace).substr(0, c.kept)) << c.name;
    }
    EXPECT_EQ(crash_text(nullptr, PanicPlace{"a.cpp", 7, 3}, "one\ntwo", "   0: f\n"),
              "Velmoran/0.3.0 linux\nthread: unnamed\nat: a.cpp:7\npanicked at a.cpp:7:3:\none\ntwo\n\n   0: f\n");
}

}  // namespace
}  // namespace velmoran::feedback
