// The sentences for an engine that failed, from its log tail, its exit and the error of its start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/failure.h"

namespace velmoran::runtime {
namespace {

// Lines go in oldest first, so the last element of the list becomes the newest line of the tail,
// the end from which error lines are collected.
std::shared_ptr<LogTail> tail_of(const std::vector<std::string>& lines) {
    auto tail = std::make_shared<LogTail>();
    for (const auto& line : lines)
        tail->push(line);
    return tail;
}

// The lines run from oldest to newest, and detail is the middle of the sentence, between the
// engine's name and the full stop. The views point at string literals, so they stay valid for the
// whole test.
struct Case {
    std::string_view name;
    std::vector<std::string> lines;
    std::string_view detail;
    std::string_view expected;
};

// Error lines are picked from the tail first, at most the newest three, and those are searched for
// a known cause. A match replaces the whole sentence, detail included; otherwise the name, the
// detail and a full stop come out, followed by the error lines joined with " | ". So "invalid
// magic" in the fourth newest error line goes unnoticed, and "unknown model architecture" in a
// line with no error word changes nothing.
TEST(RuntimeFailureText, ExplainsTheTail) {
    const Case cases[] = {
        {"empty tail", {}, "did not become ready in time", "The model server did not become ready in time."},
        {"no error word",
         {"loading model", "unknown model architecture: 'foo'"},
         "exited (exit code 1)",
         "The model server exited (exit code 1)."},
        {"one line five from the end",
         {"start", "error: cannot open file", "a", "b", "c", "d"},
         "exited (exit code 1)",
         "The model server exited (exit code 1). error: cannot open file"},
        {"newest three, newest first",
         {"error one", "error two", "failed three", "unable four", "ok"},
         "stopped while answering (exit code -1073741819)",
         "The model server stopped while answering (exit code -1073741819). unable four | failed three | "
         "error two"},
        {"out of memory in any case",
         {"CUDA OUT OF MEMORY here"},
         "exited (exit code 1)",
         "There isn't enough memory for this model. Close other apps, or pick a smaller model or a smaller "
         "context size."},
        {"rule 1 before rule 3",
         {"error: failed to allocate buffer", "error: no kernel image is available for execution"},
         "exited (exit code 1)",
         "This NVIDIA graphics card isn't supported by the engine in use. Please send us a report (Report a "
         "problem) so we can fix it."},
        {"driver too old",
         {"CUDA error: CUDA driver version is insufficient for CUDA runtime version"},
         "exited (exit code 1)",
         "The NVIDIA graphics driver is too old for this engine. Update it (https://www.nvidia.com/drivers "
         "or "
         "your system's driver packages) and try again."},
        {"unknown architecture with an error word",
         {"llama_model_load: error: unknown model architecture: 'x'"},
         "exited (exit code 1)",
         "The engine doesn't support this model yet. Pick another model."},
        {"damaged model",
         {"gguf_init: failed to read magic"},
         "exited (exit code 1)",
         "The model file is damaged or incomplete. Delete the model and download it again."},
        {"a rule's pattern only in an older error line",
         {"error: invalid magic", "error: x", "error: y", "error: z"},
         "exited (exit code 1)",
         "The model server exited (exit code 1). error: z | error: y | error: x"},
    };
    for (const auto& c : cases) {
        auto tail = tail_of(c.lines);
        EXPECT_EQ(explain_engine_failure(*tail, "The model server", c.detail), c.expected) << c.name;
    }
}

TEST(RuntimeFailureText, TheImageEngineNamesItself) {
    auto tail = tail_of({});
    // The caller's name opens the sentence unchanged, so one function serves both engines.
    EXPECT_EQ(explain_engine_failure(*tail, "The image engine", "exited (signal 11)"),
              "The image engine exited (signal 11).");
}

TEST(RuntimeFailureText, TailKeepsTheNewestFortyLines) {
    auto tail = std::make_shared<LogTail>();
    for (int i = 0; i < 45; ++i)
        tail->push("line " + std::to_string(i));
    auto lines = tail->lines();
    // These two checks have to end the test when they fail, because front() on an empty list is
    // undefined.
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 40u);
    EXPECT_EQ(lines->front(), "line 5");
    EXPECT_EQ(lines->back(), "line 44");
}

TEST(RuntimeFailureText, ErrorWordsAndCollection) {
    EXPECT_TRUE(error_words("ASSERTION hit"));
    EXPECT_TRUE(error_words("Aborted (core dumped)"));
    EXPECT_TRUE(error_words("Out Of Memory"));
    // Case does not matter, but the phrase has to be complete.
    EXPECT_FALSE(error_words("out of mem"));
    EXPECT_FALSE(error_words("server is listening"));
    // The second argument caps the result and the newest line comes first: "error c" and "error b"
    // fill the two places, so "error a" is left out.
    EXPECT_EQ(collect_error_lines({"error a", "fine", "error b", "error c"}, 2),
              (std::vector<std::string>{"error c", "error b"}));
}

TEST(RuntimeFailureText, ExitDetails) {
    EXPECT_EQ(exit_detail({1, 0}), "exit code 1");
    // A signal number other than 0 decides the text, and the -1 in the exit code's place is not
    // shown.
    EXPECT_EQ(exit_detail({-1, 11}), "signal 11");
    auto tail = tail_of({});
    EXPECT_EQ(explain_engine_failure(*tail, "The model server", "exited (" + exit_detail({-1, 11}) + ")"),
              "The model server exited (signal 11).");
}

TEST(RuntimeFailureText, StartErrorsAndExitCodes) {
    EXPECT_EQ(engine_blocked_message("The model server could not be started",
                                     Error("Exec format error (os error 8)")),
              "The model server could not be started: Exec format error (os error 8)");
    // The Linux loader ends a program with status 127 when a shared library it needs can't be
    // found, hence the advice about libraries.
    EXPECT_EQ(
        spawn_error_message(127),
        "The engine couldn't start: this computer is missing a library it needs, or has an older one. For a "
        "graphics card engine that is usually the graphics driver or its Vulkan or CUDA libraries (install "
        "or update them); otherwise update the app.");
    EXPECT_EQ(spawn_error_message(1), std::nullopt);
    EXPECT_EQ(spawn_error_message(0), std::nullopt);
    // Having no exit code is valid input and gives no sentence, just like 0 and 1.
    EXPECT_EQ(spawn_error_message(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmoran::runtime
