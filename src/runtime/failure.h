// failure.h: one plain sentence for an engine that would not start, exited early, never became
// ready or died while answering, from the three kinds of evidence there are: the error of a failed
// start, the exit status, and the last lines the engine wrote (its LogTail).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "proc/guard.h"
#include "runtime/runtime.h"

namespace velmoran::runtime {

// The exit code the dynamic loader ends a program with when a library it needs is missing or too old.
// A program that fails to start for any reason of ours never gets that far, so the code alone decides.
inline constexpr int kLoaderExitCode = 127;

inline constexpr std::string_view kMissingLibrarySentence =
    "The engine couldn't start: this computer is missing a library it needs, or has an older one. For a "
    "graphics card engine that is usually the graphics driver or its Vulkan or CUDA libraries (install or "
    "update them); otherwise update the app.";

// Whether the line, lower-cased, holds one of the error words ("error", "failed", "cannot", "unable",
// "out of memory", "assert", "abort").
bool error_words(std::string_view line);

// At most `limit` lines that carry an error word, newest first.
std::vector<std::string> collect_error_lines(const std::vector<std::string>& lines, std::size_t limit);

// A known cause's sentence; otherwise "{subject} {detail}. {the newest three error lines}", or
// "{subject} {detail}." when the tail holds none.
std::string explain_engine_failure(LogTail& tail, std::string_view subject, std::string_view detail);

// The system's text for an error number as the runtime's sentences quote it: "{text} (os error {n})".
using velmoran::os_error_text;

// "exit code {n}" or, for a process a signal ended, "signal {n}": what fills "exited ({})" and
// "stopped while answering ({})".
std::string exit_detail(const proc_guard::ExitStatus& status);

// "{prefix}: {the system's text}" for an engine that could not be started at all.
std::string engine_blocked_message(std::string_view prefix, const Error& spawn_error);

// The sentence an exit code stands for on its own: the loader's code gives the missing-library
// sentence; every other code, and no code, gives none.
std::optional<std::string> spawn_error_message(std::optional<int> exit_code);

}  // namespace velmoran::runtime
