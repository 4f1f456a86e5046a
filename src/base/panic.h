// panic.h: failures the program cannot go on from, and those it survives. A broken invariant calls
// panic(), which reports it and aborts. An exception that ended a task, a command or a blocking job is
// reported with report_panic() and the process goes on. Reports go to the hook the app installs (the
// crash file), else to standard error.
#pragma once
#include <cstdint>
#include <exception>
#include <string_view>
#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif

namespace velmoran {

// Where a panic happened; an exception caught far from its throw has no place and uses the default.
struct PanicPlace {
    const char* file = "unknown";
    std::uint_least32_t line = 0;
    std::uint_least32_t column = 0;

    // The place of the call that uses this as a default argument. clang 14 has no std::source_location
    // with libstdc++, g++ 12 has no column builtin: each gets the form it has.
#if __has_builtin(__builtin_COLUMN)
    static constexpr PanicPlace here(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
                                     std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        return {file, line, column};
    }
#else
    static constexpr PanicPlace here(std::source_location where = std::source_location::current()) noexcept {
        return {where.file_name(), where.line(), where.column()};
    }
#endif
};

// One panic as the hook sees it. `message` is none (has_message false) for a failure without a text.
struct PanicReport {
    PanicPlace place;
    std::string_view message;
    bool has_message = true;
    bool fatal = false;  // the process aborts once the hook returns
};

using PanicHook = void (*)(const PanicReport& report) noexcept;

// Installs the hook and gives the one it replaced (none: the standard error report).
PanicHook set_panic_hook(PanicHook hook) noexcept;

// "thread '{name}' panicked at {file}:{line}:{column}" and the message on standard error.
void report_on_stderr(const PanicReport& report) noexcept;

// A panic the process survives.
void report_panic(const PanicReport& report) noexcept;
// The same for an exception that ended a piece of work: its what(), or no text for another type.
void report_exception(std::exception_ptr error) noexcept;

// Reports a broken invariant and aborts.
[[noreturn]] void panic(std::string_view message, PanicPlace where = PanicPlace::here()) noexcept;

}  // namespace velmoran
