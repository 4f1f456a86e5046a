// project_git status through the command handler on a generated repository (20,000 committed files,
// 500 of them changed), beside the same two git calls (the repository test and the status, with the
// same flags and environment) spawned back to back by this program. Warm, alternating runs.
//
// Target: the median of project_git at most 1.1x the median of the two bare calls.
//
//   bench_project_git [RUNS]     (default 9 runs of each side)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "headless_core.h"
#include "json/reader.h"
#include "stats.h"
#include "support/temp_dir.h"

// Builds a committed repository in a temporary folder, alters 500 paths in it and opens it as a
// project in a headless core. One checked status request and one pair of direct git calls go
// first, untimed. The loop then times both sides in turn, and the ratio of their medians decides
// the exit code: 0 within the target, 1 above it, 2 when a step could not be done.
extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 9;
constexpr double kMaxRatio = 1.1;
constexpr int kFiles = 20000;
constexpr int kChanged = 500;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_project_git: %s\n", why.c_str());
    std::exit(2);
}

void write(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void shell(const std::string& line) {
    if (std::system(line.c_str()) != 0) die("failed: " + line);
}

// Files go round 200 folders, so f0 and f200 share d0. The commit has to come before the second
// loop, since the status shows only what differs from it.
void generate(const fs::path& repo) {
    for (int i = 0; i < kFiles; ++i)
        write(repo / fmt::format("d{}", i % 200) / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    // The identity given with -c lets the commit succeed where git has none configured.
    shell("cd '" + repo.string() + "' && git init -q -b main && git add -A && git -c user.name=b -c user.email=b@b commit -q -m all");
    // Multiples of 7 keep the file numbers distinct, from 0 to 3493: i = 100 rewrites
    // d100/f700.txt, i = 1 adds d1/f7.txt. Each pass gives one status entry, and main checks the
    // total.
    for (int i = 0; i < kChanged; ++i)
        write(repo / fmt::format("d{}", i % 200) / fmt::format("f{}.txt", i * 7), "changed\n");
}

// One git call as the runner makes it: fixed flags, the runner's environment, both outputs read.
void run_git(const std::vector<std::string>& rest, const fs::path& cwd) {
    std::vector<std::string> argv = {"git", "-c", "core.quotepath=false", "-c", "color.ui=false"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must stay alive and unchanged until the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Stdout and stderr share one pipe, so a single loop can drain both.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    if (posix_spawnp(&pid, "git", &actions, nullptr, args.data(), environ) != 0) die("cannot start git");
    ::close(out[1]);
    char buffer[16384];
    // The read returns 0 only once every write end is closed, which is why the parent closes its
    // own first. Left unread, output larger than the pipe holds would block git.
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
}

double bare_calls(const fs::path& repo) {
    const auto start = Steady::now();
    run_git({"rev-parse", "--is-inside-work-tree"}, repo);
    run_git({"status", "--porcelain=v1", "-b", "--untracked-files=all"}, repo);
    return std::chrono::duration<double>(Steady::now() - start).count();
}

double timed_status(bench::HeadlessCore& core, const std::string& payload) {
    const auto start = Steady::now();
    core.call_awaited("project_git", payload);
    return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0 in atoi and is raised to 1, so the medians have a
    // sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path repo = root / "repo";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_PAGER", "cat", 1);
    std::printf("generating a repository of %d files, %d changed...\n", kFiles, kChanged);
    generate(repo);

    fs::create_directories(root / "data");
    bench::HeadlessCore core(root / "data");
    // The answer must be queued before project_pick asks for a folder.
    core.dialogs().queue_answer(std::vector<fs::path>{repo});
    const auto picked = json::parse(core.call_awaited("project_pick", "{}"));
    if (!picked || !picked->get("id")) die("project_pick gave no project");
    const std::string payload =
        fmt::format(R"({{"id":"{}","op":{{"op":"status"}}}})", picked->get("id")->as_string());
    // Any count but 500 ends the program here, before a meaningless figure is timed.
    const auto answer = json::parse(core.call_awaited("project_git", payload));
    if (!answer || !answer->get("changed") || answer->get("changed")->as_array().size() != kChanged)
        die("the status does not list the changed files");

    bare_calls(repo);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(timed_status(core, payload));
        theirs.push_back(bare_calls(repo));
    }
    const double a = bench::percentile(ours, 0.5), b = bench::percentile(theirs, 0.5);
    std::printf("status: project_git %.4f s, two git calls %.4f s, ratio %.3f (target <= %.1f)\n", a, b, a / b,
                kMaxRatio);
    // 0.052 s against 0.050 s is 1.04 and exits 0; 0.060 s is 1.2 and exits 1.
    return a / b <= kMaxRatio ? 0 : 1;
}
