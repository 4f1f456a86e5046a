/*
 * Builds a report from a panic or a caught exception and passes it through deliver() to the
 * installed hook, or to standard error while there is none. Only panic() aborts afterwards; the
 * other entry points return to their caller.
 */
#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/thread_entry.h"

namespace velmoran {

namespace {

std::atomic<PanicHook> g_hook{nullptr};

void put(std::string_view text) noexcept {
    // write(2) may take only part of the text, so the rest is retried; any error but EINTR drops
    // it silently.
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void put_number(std::uint_least32_t value) noexcept {
    char digits[12];
    int count = 0;
    // Digits come lowest first, so 407 is stored as 7, 0, 4 and then reversed; testing after the
    // step lets 0 print as "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    char text[12];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    put(std::string_view(text, static_cast<std::size_t>(count)));
}

void deliver(const PanicReport& report) noexcept {
    // Loaded once, so the pointer tested is the one called even if another thread swaps the hook
    // meanwhile.
    if (PanicHook hook = g_hook.load())
        hook(report);
    else
        report_on_stderr(report);
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) noexcept {
    return g_hook.exchange(hook);
}

void report_on_stderr(const PanicReport& report) noexcept {
    const char* name = threads::current_name();
    put("thread '");
    put(name ? name : "unnamed");
    put("' panicked at ");
    put(report.place.file ? report.place.file : "unknown");
    put(":");
    put_number(report.place.line);
    put(":");
    put_number(report.place.column);
    if (report.has_message) {
        put(":\n");
        put(report.message);
    }
    put("\n");
}

void report_panic(const PanicReport& report) noexcept {
    deliver(report);
}

void report_exception(std::exception_ptr error) noexcept {
    PanicReport report;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The message only views the exception's own text, so delivery has to happen inside the
        // handler, while the exception is alive.
        report.message = e.what();
        deliver(report);
    } catch (...) {
        report.has_message = false;
        deliver(report);
    }
}

void panic(std::string_view message, PanicPlace where) noexcept {
    PanicReport report;
    report.place = where;
    report.message = message;
    report.fatal = true;
    deliver(report);
    std::abort();
}

}  // namespace velmoran
