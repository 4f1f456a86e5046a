// project_run beside a bare pipe: a shell pipeline writes SIZE bytes of text (1 GiB by default);
// project_run streams it through its channel, counted as it arrives, while the reference spawns the
// same pipeline and reads it in this process with the same per-chunk decode and escaping. Prints both
// wall times and their ratio (target <= 1.5), the peak RSS growth of the big run above a 1 MiB run
// (target < 4 MiB), and the start-to-answer time of `true` beside a bare posix_spawn of `sh -c true`.
//
//   bench_project_run [SIZE]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/utf8.h"
#include "headless_core.h"
#include "relay/buffer.h"

extern char** environ;

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string pipeline(std::uint64_t size) {
    return "yes 'the quick brown fox jumps over the lazy dog, again and again' | head -c " + std::to_string(size);
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

pid_t spawn_shell(const std::string& line, int* out_fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd) posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (out_fd)
        *out_fd = ends[0];
    else
        ::close(ends[0]);
    return pid;
}

// The reference: the same pipeline read here, each chunk decoded and escaped as a channel message is.
std::uint64_t bare_read(std::uint64_t size) {
    int fd = -1;
    const pid_t pid = spawn_shell(pipeline(size), &fd);
    std::uint64_t counted = 0;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        counted += relay::json_string(utf8::lossy(std::string_view(buffer, static_cast<std::size_t>(n)))).size();
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return counted;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
    const fs::path root = fs::temp_directory_path() / ("velmoran-bench-run-" + std::to_string(::getpid()));
    fs::create_directories(root / "project");
    int answer = 0;
    {
        bench::HeadlessCore core(root / "data");
        std::atomic<std::uint64_t> counted = 0;
        core.capture().watch(
            [&counted](const framework::CapturedEvent*, const framework::ChannelMessage* m) {
                if (m) counted += m->message.size();
            },
            /*keep=*/false);
        core.dialogs().queue_answer(std::vector<fs::path>{root / "project"});
        const std::string picked = core.call_awaited("project_pick", "{}");
        const auto at = picked.find("\"id\":\"") + 6;
        const std::string id = picked.substr(at, picked.find('"', at) - at);
        auto run = [&](const std::string& line) {
            return core.call_awaited("project_run", "{\"id\":\"" + id + "\",\"requestId\":\"bench\",\"command\":" +
                                                        relay::json_string(line) +
                                                        ",\"timeoutSecs\":600,\"onOutput\":\"__CHANNEL__:1\"}");
        };

        (void)run(pipeline(1 << 20));
        const long small_peak = peak_rss_kib();

        counted = 0;
        auto start = Clock::now();
        (void)run(pipeline(size));
        const double ours = seconds_since(start);
        const std::uint64_t ours_bytes = counted;
        const long big_peak = peak_rss_kib();

        start = Clock::now();
        const std::uint64_t bare_bytes = bare_read(size);
        const double bare = seconds_since(start);

        std::printf("%llu bytes of text: project_run %.3f s (%llu message bytes), bare pipe %.3f s (%llu bytes): "
                    "ratio %.2f (target <= 1.5)\n",
                    static_cast<unsigned long long>(size), ours, static_cast<unsigned long long>(ours_bytes), bare,
                    static_cast<unsigned long long>(bare_bytes), ours / bare);
        std::printf("peak RSS above a 1 MiB run: %ld KiB (target < 4096)\n", big_peak - small_peak);
        if (ours_bytes < size) answer = 1;  // every byte must have come through

        constexpr int kRounds = 50;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) (void)run("true");
        const double ours_start = seconds_since(start) / kRounds;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            int status = 0;
            ::waitpid(spawn_shell("true", nullptr), &status, 0);
        }
        const double bare_start = seconds_since(start) / kRounds;
        std::printf("start to answer of `true`: project_run %.2f ms, posix_spawn of sh -c true %.2f ms\n",
                    ours_start * 1e3, bare_start * 1e3);
    }
    fs::remove_all(root);
    return answer;
}
