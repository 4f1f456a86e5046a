// feedback.h: the crash files. A panic of any thread writes its crash text to "last-crash.txt" in the
// data folder; the next start moves it to "pending-crash.txt" for the feedback dialog; a clean exit
// deletes it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic.h"

namespace velmoran::feedback {

inline constexpr std::string_view kLastCrashName = "last-crash.txt";
inline constexpr std::string_view kPendingCrashName = "pending-crash.txt";
// The most a crash text holds; a longer one is cut on a character boundary.
inline constexpr std::size_t kMaxCrashBytes = 65'536;

// Managed state `files`.
struct FeedbackFiles {
    std::filesystem::path log_dir;
    std::filesystem::path last_crash;
    std::filesystem::path pending_crash;
};

// Moves a "last-crash.txt" left by the previous run to "pending-crash.txt" (replacing an older one;
// every failure ignored), then records every panic from now on, each replacing the file: panic() and
// the survived ones reported through base/panic.h, an uncaught exception (std::terminate) and a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). After the text is written the handling that was
// there before runs. Cannot fail. A second call moves the recording to the new folder.
FeedbackFiles install_panic_hook(std::filesystem::path log_dir, const std::filesystem::path& data_dir);

// Writes a crash text now, as a panic would, for a failure that ends the process without one (a
// setup error). Does nothing before install_panic_hook.
void record_crash(std::string_view reason);

// The crash text: "Velmoran/0.3.0 linux", "thread: " and the name (none: "unnamed"), "at: file:line",
// "panicked at file:line:column" with ":", a line feed and the message when there is one, an empty line,
// then the trace; cut to kMaxCrashBytes without splitting a character.
std::string crash_text(const char* thread, const PanicPlace& place, std::optional<std::string_view> message,
                       std::string_view trace);

// The calling thread's stack, one numbered line a frame.
std::string current_trace();

}  // namespace velmoran::feedback
