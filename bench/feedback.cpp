// The log tail (feedback::read_tail) over a log folder of the current log and 500 rotated 1 MB files,
// beside a baseline in the same binary that lists the folder, stats every entry and preads the newest
// file's last 204,800 bytes: the least any tail of that folder can do. `tail -c 204800` on the newest
// file, as a process, is reported beside them. Each side runs once to warm the cache, then they
// alternate; the medians are compared.
//
// Target: read_tail's median at most 1.5x the baseline's.
//
//   bench_feedback [RUNS]     (default 21 runs of each side)
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "stats.h"
#include "support/temp_dir.h"
#include "updates/report.h"

extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 21;
constexpr double kMaxRatio = 1.5;
constexpr int kRotated = 500;
constexpr std::size_t kFileBytes = 1'000'000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_feedback: %s\n", why.c_str());
    std::exit(2);
}

void make_log(const fs::path& path, const std::string& bytes, time_t modified) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("cannot write " + path.string());
    ::close(fd);
    const utimbuf times{modified, modified};
    ::utime(path.c_str(), &times);
}

// Lines as the logger writes them, so the bytes decode as they would.
std::string log_bytes(int seed) {
    std::string bytes;
    bytes.reserve(kFileBytes);
    for (int line = 0; bytes.size() < kFileBytes; ++line)
        bytes += fmt::format("[2025-01-31][14:05:09][velmoran_lib::runtime][INFO] record {} of file {}\n", line, seed);
    bytes.resize(kFileBytes);
    return bytes;
}

// List, stat every entry, pread the newest one's end: what any tail of the folder needs at least.
std::size_t baseline(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) die("cannot list the folder");
    std::string newest;
    timespec newest_at{};
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] == '.' || ::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
        if (std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > std::tie(newest_at.tv_sec, newest_at.tv_nsec)) {
            newest_at = st.st_mtim;
            newest = entry->d_name;
        }
    }
    ::closedir(dir);
    const int fd = ::open((folder / newest).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes(feedback::kLogTailBytes, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), st.st_size - static_cast<off_t>(bytes.size()));
    ::close(fd);
    return static_cast<std::size_t>(got);
}

double run_tail(const fs::path& newest) {
    const std::string file = newest.string();
    char* argv[] = {const_cast<char*>("tail"), const_cast<char*>("-c"), const_cast<char*>("204800"),
                    const_cast<char*>(file.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto started = Steady::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "tail", &actions, nullptr, argv, environ) != 0) die("cannot run tail");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(Steady::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tail failed");
    return took;
}

template <class F>
double timed(F&& f) {
    const auto started = Steady::now();
    f();
    return std::chrono::duration<double>(Steady::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    testing::TempDir folder;
    std::printf("writing %d rotated logs of %zu bytes and the current one...\n", kRotated, kFileBytes);
    for (int i = 0; i < kRotated; ++i)
        make_log(folder / fmt::format("velmoran_2025-01-{:02}_{:02}-{:02}-00.log", 1 + i / 1440 % 28, i / 60 % 24, i % 60),
                 log_bytes(i), 1'000'000 + i);
    const fs::path current = folder / "velmoran.log";
    make_log(current, log_bytes(kRotated), 1'000'000 + kRotated);

    std::size_t sink = 0;
    auto ours = [&] { sink += feedback::read_tail(folder.path(), feedback::kLogTailBytes).size(); };
    auto base = [&] { sink += baseline(folder.path()); };
    ours();
    base();
    (void)run_tail(current);
    std::vector<double> our_times, base_times, tail_times;
    for (int i = 0; i < runs; ++i) {
        our_times.push_back(timed(ours));
        base_times.push_back(timed(base));
        tail_times.push_back(run_tail(current));
    }
    const double our_median = bench::percentile(our_times, 0.5);
    const double base_median = bench::percentile(base_times, 0.5);
    const double tail_median = bench::percentile(tail_times, 0.5);
    const double ratio = our_median / base_median;
    std::printf("read_tail        %8.3f ms (median of %d)\n", our_median * 1e3, runs);
    std::printf("baseline         %8.3f ms: list, stat each, pread the newest's end\n", base_median * 1e3);
    std::printf("tail -c 204800   %8.3f ms (a process, for reference)\n", tail_median * 1e3);
    std::printf("ratio            %8.2f (target at most %.1f)%s\n", ratio, kMaxRatio, sink ? "" : " ");
    if (ratio > kMaxRatio) {
        std::printf("FAIL: read_tail is more than %.1fx the baseline\n", kMaxRatio);
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
