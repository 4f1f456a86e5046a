#include "updates/feedback.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace velmoran::feedback {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::string_view kReportHead = "Velmoran " VELMORAN_VERSION " stopped: ";

// Everything the signal writer touches is set up beforehand: it may not allocate or take a lock.
char g_crash_path[PATH_MAX];
std::atomic<bool> g_installed = false;
// Set once a report is written, so the SIGABRT that std::terminate raises keeps the better report.
std::atomic<bool> g_reported = false;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[std::size(kFatalSignals)];
// A stack overflow leaves no stack for the handler; it runs on this one.
alignas(16) char g_alt_stack[64 * 1024];

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: open, write and close only.
void write_report(const char* reason, std::size_t reason_size) {
    if (!g_installed.load() || g_reported.exchange(true)) return;
    int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, kReportHead.data(), kReportHead.size());
    write_all(fd, reason, reason_size);
    write_all(fd, "\n", 1);
    ::close(fd);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "signal";
}

void on_fatal_signal(int sig) {
    // "fatal signal 11 (SIGSEGV)", built by hand: no formatting function is safe here.
    char text[64];
    std::size_t at = 0;
    for (const char* p = "fatal signal "; *p; ++p)
        text[at++] = *p;
    char digits[12];
    int count = 0;
    for (unsigned v = static_cast<unsigned>(sig); v > 0 || count == 0; v /= 10)
        digits[count++] = char('0' + v % 10);
    while (count > 0)
        text[at++] = digits[--count];
    text[at++] = ' ';
    text[at++] = '(';
    for (const char* p = signal_name(sig); *p; ++p)
        text[at++] = *p;
    text[at++] = ')';
    write_report(text, at);
    // Hand the signal to whoever had it before (the default action, or a sanitizer's reporter).
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    ::raise(sig);
}

void on_terminate() {
    std::string reason = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            reason = "uncaught exception of an unknown type";
        }
    }
    write_report(reason.data(), reason.size());
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

FeedbackFiles install_panic_hook(fs::path log_dir, const fs::path& data_dir) {
    FeedbackFiles files{std::move(log_dir), data_dir / kLastCrashName, data_dir / kPendingCrashName};
    std::error_code ec;
    fs::rename(files.last_crash, files.pending_crash, ec);

    const std::string& path = files.last_crash.native();
    g_installed.store(false);
    if (path.size() < sizeof g_crash_path) {
        std::memcpy(g_crash_path, path.c_str(), path.size() + 1);
        g_installed.store(true);
    }
    install_handlers();
    return files;
}

void record_crash(std::string_view reason) {
    write_report(reason.data(), reason.size());
}

}  // namespace velmoran::feedback
