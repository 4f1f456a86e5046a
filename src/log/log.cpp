/*
 * Hands records to one process-wide sink, or to standard error while none is set. The level filter
 * runs before the lock is taken, so a dropped record costs no locking.
 */
#include "log/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmoran::log {
namespace {

// One lock for the sink and the writes, so records from different threads never interleave.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

Sink& current_sink() {
    static Sink s;
    return s;
}

}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    current_sink() = std::move(sink);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level > kMaxLevel) return;
    std::lock_guard lock(sink_mutex());
    // The sink runs with the lock held, so it must not log: a nested write would lock this
    // non-recursive mutex again on the same thread.
    if (current_sink()) {
        current_sink()(level, target, message);
        return;
    }
    std::string line = fmt::format("{} {}: {}\n", level_name(level), target, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmoran::log
