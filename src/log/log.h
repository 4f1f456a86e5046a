// log.h: the one process-wide logger. Records are short lower-case phrases under a target such as
// "velmoran_lib::ipc". Until the app registers its outputs (log_file.h) they go to standard error.
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace velmoran::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Records above this level are dropped before any output sees them.
inline constexpr Level kMaxLevel = Level::Info;

// Receives every record that passes the level filter; called from any thread, one record at a time.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces where records go; an empty sink restores standard error.
void set_sink(Sink sink);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmoran::log
