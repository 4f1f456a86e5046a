// sqlite_shell.h: the reference side of the store benches (the sqlite3 shell run on a file with a
// script on its standard input and its output sent to /dev/null, timed from start to exit) and the
// table both print; the seeded data folder of the benches that start a core on the store.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/store/store.h"

extern char** environ;

namespace velmoran::bench {

// What every shell script starts with: the store's pragma, and JSON rows written nowhere.
inline constexpr std::string_view kShellHead = "PRAGMA foreign_keys=ON;\n.mode json\n.output /dev/null\n";

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A fresh folder named after `prefix` under `under`.
inline std::filesystem::path make_folder(const std::filesystem::path& under, std::string_view prefix) {
    std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder under " + under.string());
    return pattern;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs the sqlite3 shell on `db` with `script` on its standard input; the wall time in milliseconds.
inline double run_shell(const std::filesystem::path& db, const std::filesystem::path& script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "sqlite3", file = db.string(), batch = "-batch";
    char* argv[] = {program.data(), batch.data(), file.data(), nullptr};
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start sqlite3");
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = ms_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("sqlite3 failed on " + script.string());
    return ms;
}

// A fresh data folder on tmpfs whose data.sqlite has the store's schema and `seed` run by the sqlite3
// shell, ready for a HeadlessCore to start on.
inline std::filesystem::path seeded_data_folder(std::string_view prefix, const std::string& seed) {
    const std::filesystem::path folder = make_folder("/dev/shm", prefix);
    const std::filesystem::path db = folder / "data.sqlite";
    {
        auto connection = data::store::DataStore::open(db);
        if (!connection) throw std::runtime_error(connection.error().message);
    }
    write_file(folder / "seed.sql", seed);
    run_shell(db, folder / "seed.sql");
    return folder;
}

// One row of the printed table: our mean and the shell's per operation, with the ratio between them.
struct Row {
    std::string name;
    double ours_ms;  // mean per operation
    double shell_ms;
    std::string extra;
    std::string target;
};

inline void print(const std::vector<Row>& rows) {
    std::printf("%-34s %12s %12s %8s  %-26s %s\n", "row", "ours ms/op", "sqlite3 ms/op", "ratio", "figures",
                "target");
    for (const auto& r : rows)
        std::printf("%-34s %12.4f %12.4f %8.2f  %-26s %s\n", r.name.c_str(), r.ours_ms, r.shell_ms,
                    r.shell_ms > 0 ? r.ours_ms / r.shell_ms : 0.0, r.extra.c_str(), r.target.c_str());
}

}  // namespace velmoran::bench
