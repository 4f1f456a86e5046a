// feedback.h: the crash files. A crash writes "last-crash.txt" in the data folder; the next start
// moves it to "pending-crash.txt" for the feedback dialog; a clean exit deletes it.
#pragma once
#include <filesystem>
#include <string_view>

namespace velmoran::feedback {

inline constexpr std::string_view kLastCrashName = "last-crash.txt";
inline constexpr std::string_view kPendingCrashName = "pending-crash.txt";

// Managed state `files`.
struct FeedbackFiles {
    std::filesystem::path log_dir;
    std::filesystem::path last_crash;
    std::filesystem::path pending_crash;
};

// Moves a "last-crash.txt" left by the previous run to "pending-crash.txt" (replacing an older one;
// every failure ignored), then records crashes from now on: an uncaught exception (std::terminate)
// and a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) each write the report to the
// last-crash path before the handler that was there before runs. Cannot fail. A second call moves
// the recording to the new folder.
FeedbackFiles install_panic_hook(std::filesystem::path log_dir, const std::filesystem::path& data_dir);

// Writes a crash report now, as the hook does, for a failure that ends the process without a crash
// (a setup error). Does nothing before install_panic_hook.
void record_crash(std::string_view reason);

}  // namespace velmoran::feedback
