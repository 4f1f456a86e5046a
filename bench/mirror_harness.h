// mirror_harness.h: what the download benchmarks share: running the reference tools, the process's
// resident memory, and the static file mirror (tests/peers/engine_mirror.py) over loopback TLS.
#pragma once
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "proc/guard.h"
#include "stats.h"
#include "support/peer.h"

namespace velmoran::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline double seconds_between(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

inline std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Named in the complaints of die().
inline const char* program_name = "bench";

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_name, why.c_str());
    std::exit(2);
}

// Runs a program to its end; its standard output when `capture` is set.
inline std::string run(const std::string& program, std::vector<std::string> args, bool capture = false) {
    proc_guard::Command command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = capture ? proc_guard::Stdio::Pipe : proc_guard::Stdio::Null;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) die(fmt::format("{} did not start: {}", program, child.error().message));
    std::string out;
    if (capture) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    }
    if (!child->process->wait().success()) die(fmt::format("{} failed", program));
    return out;
}

// The resident set and its peak so far, in KiB, from /proc/self/status.
inline long status_kib(std::string_view field) {
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return 0;
}

inline void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Mirror {
    std::shared_ptr<proc_guard::Process> process;
    UniqueFd keep_alive;  // the mirror ends when this closes
    std::uint16_t port = 0;
};

// The static mirror over TLS on a port of its own, serving `root`; with `requests_log` it logs each
// request there.
inline Mirror start_mirror(const fs::path& root, const velmoran::testing::TestCertificates& certs,
                           const fs::path& requests_log = {}) {
    proc_guard::Command command;
    command.program = "/usr/bin/python3";
    command.args = {VELMORAN_SOURCE_DIR "/tests/peers/engine_mirror.py",
                    "--root",
                    root.string(),
                    "--tls-cert",
                    certs.cert.string(),
                    "--tls-key",
                    certs.key.string()};
    if (!requests_log.empty()) {
        command.args.push_back("--requests-log");
        command.args.push_back(requests_log.string());
    }
    command.stdin_mode = proc_guard::Stdio::Pipe;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) die("the mirror did not start: " + child.error().message);
    std::string line;
    char c;
    while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (!line.starts_with("PORT ")) die("the mirror did not say its port");
    return {child->process, std::move(child->stdin_pipe),
            static_cast<std::uint16_t>(std::stoi(line.substr(5)))};
}

}  // namespace velmoran::bench
