// file.h: the app's two log outputs: standard output and "velmoran.log" in the log folder, rotated
// by size. One line a record: "[2025-01-31][14:05:09][velmoran_lib][INFO] message", time in UTC.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace velmoran::log {

using Now = std::function<std::chrono::system_clock::time_point()>;

// The record's line, ended by one line feed.
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message);

// A log file that is renamed to "<stem>_<UTC time>.log" before it would pass `max_bytes`; the newest
// `keep` rotated files stay. When two rotations fall into one second, the older file moves aside to a
// unique "<rotated name>[.<n>].bak", and such files count among the kept ones, so the folder stays
// bounded however fast it rotates.
class RotatingFile {
public:
    struct Options {
        std::filesystem::path folder;
        std::string stem = "velmoran";
        // Not 1 MiB: the limit is a round decimal figure.
        std::uint64_t max_bytes = 1'000'000;
        std::size_t keep = 2;
        Now now;  // empty: the system clock
    };

    // Creates the folder, opens (or creates) the file, rotates one that is already at the limit and
    // prunes old rotated files. Any failure of these is returned.
    static Result<std::unique_ptr<RotatingFile>> open(Options options);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends one whole line, rotating first when it would pass the limit. Never fails: a line that
    // can't be written (the file could not be reopened or rotated) is lost to the file only.
    void append(std::string_view line);

    std::filesystem::path current_path() const;

private:
    explicit RotatingFile(Options options);
    Result<void> reopen();
    Result<void> rotate();
    Result<void> prune(std::size_t keep);

    Options options_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

struct Outputs {
    std::filesystem::path folder;  // the log folder; created when missing
    // The headless tool answers on standard output, so it logs to the file alone.
    bool to_stdout = true;
    Now now;
};

// Points the process-wide logger at standard output and the rotating file. A later call replaces the
// earlier outputs (only tests register twice).
Result<void> install(Outputs outputs);

}  // namespace velmoran::log
