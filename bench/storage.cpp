// storage_usage through the command handler on a generated data folder (100,000 files in 1,000 folders,
// 50 of them model folders, and a link to a large folder that must not be followed), beside
// `du -s -b --apparent-size` over the same top entries and model folders in one run. Both sides run
// once to warm the cache, then alternate; the medians are compared.
//
// Target: our wall time at most 1.5x du's.
//
// Also timed: hardware_probe with stub nvidia-smi and vulkaninfo first on PATH, which print fixed text.
//
//   bench_storage [RUNS]     (default 7 runs of each side)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stats.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 7;
constexpr double kMaxRatio = 1.5;
constexpr int kFolders = 1000;
constexpr int kModelFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr int kLargeFolderFiles = 20000;  // behind the link: following it would cost a fifth more

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_storage: %s\n", why.c_str());
    std::exit(2);
}

double median(std::vector<double> values) {
    return bench::percentile(std::move(values), 0.5);
}

// A file of `size` bytes without writing them: the walk reads only lengths.
void make_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) die("cannot write " + path.string());
    ::close(fd);
}

void fill_folder(const fs::path& folder, int files, int seed) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i)
        make_file(folder / fmt::format("f{:03}.bin", i),
                  static_cast<off_t>((seed * 7919 + i * 104729) % 65536));
}

// The data folder's layout: models/m00..m49, and 950 more folders spread over three top entries, each
// folder with 100 files; a settings file; a link to a large folder outside.
void generate(const fs::path& data, const fs::path& outside) {
    int made = 0;
    for (int m = 0; m < kModelFolders; ++m, ++made)
        fill_folder(data / "models" / fmt::format("m{:02}", m), kFilesPerFolder, made);
    const char* tops[] = {"documents", "cache", "projects"};
    for (int i = 0; made < kFolders; ++i, ++made)
        fill_folder(data / tops[i % 3] / fmt::format("d{:03}", i / 3), kFilesPerFolder, made);
    make_file(data / "settings.json", 512);
    fill_folder(outside / "large", kLargeFolderFiles, 1);
    fs::create_directory_symlink(outside / "large", data / "large-link");
}

// The arguments that give du the same items: every top entry but "models", and each model folder.
std::vector<std::string> du_arguments(const fs::path& data) {
    std::vector<std::string> args{"du", "-s", "-b", "--apparent-size"};
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename() != "models") {
            args.push_back(entry.path().string());
            continue;
        }
        for (const auto& model : fs::directory_iterator(entry.path()))
            args.push_back(model.path().string());
    }
    return args;
}

double run_du(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto started = Steady::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ) != 0) die("cannot run du");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(Steady::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("du failed");
    return took;
}

double run_ours(testing::TestApp& app) {
    const auto started = Steady::now();
    const std::string reply = app.invoke("storage_usage");
    const double took = std::chrono::duration<double>(Steady::now() - started).count();
    if (!reply.starts_with("[[")) die("storage_usage: " + reply);
    return took;
}

void write_stub(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;

    // Stubs first on PATH before any thread starts, so every probe finds them and nothing else.
    velmoran::testing::TempDir stubs;
    write_stub(stubs.path() / "nvidia-smi",
               R"(if [ $# -eq 0 ]; then echo "NVIDIA-SMI 550.54"; else echo "NVIDIA L4, 23034, 8.9"; fi)");
    write_stub(stubs.path() / "vulkaninfo", "echo 'Vulkan Instance Version: 1.3.239'");
    const char* path = ::getenv("PATH");
    const std::string searched = stubs.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", searched.c_str(), 1);

    testing::TestApp app;
    velmoran::testing::TempDir outside;
    const fs::path data = app.app().paths().data_dir;
    std::printf("generating %d files in %d folders...\n", kFolders * kFilesPerFolder, kFolders);
    generate(data, outside.path());
    const std::vector<std::string> du_args = du_arguments(data);

    (void)run_ours(app);  // warm the cache on both sides
    (void)run_du(du_args);
    std::vector<double> ours, du;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(run_ours(app));
        du.push_back(run_du(du_args));
    }
    const double ratio = median(ours) / median(du);
    std::printf("storage_usage  median %.1f ms (min %.1f)\n", median(ours) * 1000,
                *std::min_element(ours.begin(), ours.end()) * 1000);
    std::printf("du -s -b       median %.1f ms (min %.1f)\n", median(du) * 1000,
                *std::min_element(du.begin(), du.end()) * 1000);
    std::printf("ratio %.2fx (target <= %.1fx): %s\n", ratio, kMaxRatio,
                ratio <= kMaxRatio ? "met" : "NOT met");

    std::vector<double> probes;
    for (int i = 0; i < runs; ++i) {
        const auto started = Steady::now();
        const std::string reply = app.invoke("hardware_probe");
        probes.push_back(std::chrono::duration<double>(Steady::now() - started).count());
        if (reply.find("NVIDIA L4") == std::string::npos) die("hardware_probe: " + reply);
    }
    std::printf("hardware_probe with stubs  median %.1f ms (min %.1f)\n", median(probes) * 1000,
                *std::min_element(probes.begin(), probes.end()) * 1000);
    return ratio <= kMaxRatio ? 0 : 1;
}
