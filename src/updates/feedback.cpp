#include "updates/feedback.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/thread_entry.h"
#include "base/utf8.h"

namespace velmoran::feedback {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::string_view kTextHead = "Velmoran/" VELMORAN_VERSION " linux\n";
// Enough to see where a crash came from; a recursion that overflowed the stack repeats itself below.
constexpr int kMaxFrames = 96;

// Everything the signal writer touches is set up beforehand: it may not allocate or take a lock.
char g_crash_path[PATH_MAX];
std::atomic<bool> g_installed = false;
// Set by the terminate and panic paths just before they abort: that SIGABRT has its text already.
std::atomic<bool> g_own_abort = false;
std::terminate_handler g_previous_terminate = nullptr;
PanicHook g_previous_panic = nullptr;
struct sigaction g_previous_actions[std::size(kFatalSignals)];
// The installing thread's signal stack when it has none of its own.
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

void write_all(int fd, std::string_view text) {
    write_all(fd, text.data(), text.size());
}

// Async-signal-safe, as everything down to on_fatal_signal.
int open_crash_file() {
    if (!g_installed.load()) return -1;
    for (;;) {
        const int fd = ::open(g_crash_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Cuts a file written past the limit back to it, and further back over continuation bytes.
void cut_file(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= static_cast<off_t>(kMaxCrashBytes)) return;
    off_t cut = static_cast<off_t>(kMaxCrashBytes);
    unsigned char byte = 0;
    while (cut > 0 && ::pread(fd, &byte, 1, cut) == 1 && (byte & 0xC0) == 0x80)
        --cut;
    while (::ftruncate(fd, cut) != 0 && errno == EINTR) {
    }
}

// `value` in decimal, at least `width` characters wide (spaces first), into `out`; gives the length.
std::size_t decimal(char* out, unsigned long value, std::size_t width = 0) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    std::size_t at = 0;
    for (; at + count < width; ++at)
        out[at] = ' ';
    while (count > 0)
        out[at++] = digits[--count];
    return at;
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

void write_signal_text(int sig) {
    const int fd = open_crash_file();
    if (fd < 0) return;
    const char* name = threads::current_name();
    write_all(fd, kTextHead);
    write_all(fd, "thread: ");
    write_all(fd, name ? name : "unnamed");
    write_all(fd, "\nat: unknown:0\npanicked at unknown:0:0:\nfatal signal ");
    char number[32];
    write_all(fd, number, decimal(number, static_cast<unsigned>(sig)));
    write_all(fd, " (");
    write_all(fd, signal_name(sig));
    write_all(fd, ")\n\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = decimal(number, static_cast<unsigned>(i), 4);
        number[length] = ':';
        number[length + 1] = ' ';
        write_all(fd, number, length + 2);
        ::backtrace_symbols_fd(&frames[i], 1, fd);
    }
    cut_file(fd);
    ::close(fd);
}

void on_fatal_signal(int sig) {
    // The SIGABRT that follows a panic or an uncaught exception would only hide its better text.
    if (!(sig == SIGABRT && g_own_abort.load())) write_signal_text(sig);
    // Hand the signal to whoever had it before (the default action, or a sanitizer's reporter).
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    ::raise(sig);
}

void write_text(const std::string& text) {
    const int fd = open_crash_file();
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
}

void on_panic(const PanicReport& report) noexcept {
    try {
        write_text(crash_text(threads::current_name(), report.place,
                              report.has_message ? std::optional(report.message) : std::nullopt,
                              current_trace()));
    } catch (...) {
        // A panic that can't be written (no memory) is still reported below.
    }
    if (report.fatal) g_own_abort.store(true);
    if (g_previous_panic)
        g_previous_panic(report);
    else
        report_on_stderr(report);
}

void on_terminate() {
    PanicReport report;
    report.fatal = true;
    std::string what;
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            report.has_message = false;  // a thrown value that is no std::exception has no text
        }
    } else {
        what = "terminate called without an active exception";
    }
    report.message = what;
    try {
        write_text(crash_text(threads::current_name(), report.place,
                              report.has_message ? std::optional<std::string_view>(what) : std::nullopt,
                              current_trace()));
    } catch (...) {
    }
    g_own_abort.store(true);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    // backtrace() loads the unwinder on its first call, which allocates: done now, not in a handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = g_alt_stack;
        stack.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    g_previous_terminate = std::set_terminate(on_terminate);
    g_previous_panic = set_panic_hook(on_panic);
}

// A backtrace_symbols line "module(name+0x12) [0x...]" as "name (module+0x12)", the name demangled.
std::string frame_line(const char* symbol) {
    std::string_view line(symbol);
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    const auto close = line.find(')', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || close == std::string_view::npos ||
        plus == open + 1 || plus > close)
        return std::string(line);
    const std::string mangled(line.substr(open + 1, plus - open - 1));
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return fmt::format("{} ({}{})", name, line.substr(0, open), line.substr(plus, close - plus));
}

}  // namespace

std::string crash_text(const char* thread, const PanicPlace& place, std::optional<std::string_view> message,
                       std::string_view trace) {
    const char* file = place.file ? place.file : "unknown";
    std::string text(kTextHead);
    text += fmt::format("thread: {}\nat: {}:{}\npanicked at {}:{}:{}", thread ? thread : "unnamed", file,
                        place.line, file, place.line, place.column);
    if (message) {
        text += ":\n";
        text += *message;
    }
    text += "\n\n";
    text += trace;
    text.resize(utf8::cut_length(text, kMaxCrashBytes));
    return text;
}

std::string current_trace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string trace;
    for (int i = 0; i < count; ++i)
        trace += fmt::format("{:>4}: {}\n", i, symbols ? frame_line(symbols[i]) : fmt::format("{}", frames[i]));
    std::free(symbols);
    return trace;
}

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
    write_text(crash_text(threads::current_name(), PanicPlace{}, reason, current_trace()));
}

}  // namespace velmoran::feedback
