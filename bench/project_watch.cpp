// project_watch beside inotifywait: setting up the watch of a generated tree of FOLDERS folders
// (20,000 by default) through the command, beside `inotifywait -r -m` on the same tree until it prints
// "Watches established." (target <= 1.2x); then the CPU seconds each watcher spends on a burst of
// FILES file creations (100,000 by default) made by a child process. The tree lives on /dev/shm, so
// that the disk is not what is timed; since the folder dialog refuses system folders, the bench
// registers it in the store itself.
//
//   bench_project_watch [FOLDERS] [FILES]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_core.h"
#include "stats.h"
#include "store/store.h"

extern char** environ;

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr int kTopFolders = 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_tree(const fs::path& root, int folders) {
    const int per_top = folders / kTopFolders - 1;
    for (int t = 0; t < kTopFolders; ++t) {
        const fs::path top = root / ("d" + std::to_string(t));
        fs::create_directories(top);
        for (int s = 0; s < per_top; ++s)
            fs::create_directory(top / ("s" + std::to_string(s)));
    }
}

// Creates `files` empty files in the tree's first folders, from a child process so that its own work
// counts for neither watcher.
void burst(const fs::path& root, int files, const std::string& tag) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (int i = 0; i < files; ++i) {
            const fs::path file = root / "d0" / ("s" + std::to_string(i % 100)) / (tag + std::to_string(i));
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

// Waits until `read()` has stood still for a second: the watcher has dealt with the burst.
template <class F>
void until_still(F read) {
    auto last = read();
    auto still_since = Clock::now();
    while (seconds_since(still_since) < 1.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = read();
        if (now != last) {
            last = now;
            still_since = Clock::now();
        }
    }
}

struct Inotifywait {
    pid_t pid = 0;
    int err = -1;

    // Started on `root`; answers once it says its watches are in place.
    explicit Inotifywait(const fs::path& root) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string folder = root.string();
        // Without -q: its error stream says "Setting up watches." and then "Watches established."
        const char* argv[] = {"inotifywait",  "-r",   "-m", "-e", "create,delete,modify,attrib,move",
                              folder.c_str(), nullptr};
        if (posix_spawnp(&pid, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            std::fprintf(stderr, "inotifywait could not start (Debian package inotify-tools)\n");
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        err = ends[0];
        std::string seen;
        char buffer[256];
        while (seen.find("Watches established.") == std::string::npos) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "inotifywait ended: %s\n", seen.c_str());
                std::exit(2);
            }
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ~Inotifywait() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(err);
    }
};

// The generated tree goes however the bench ends.
struct RemovedAtEnd {
    fs::path folder;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100'000;
    const fs::path base = fs::path("/dev/shm") / ("bench-watch-" + std::to_string(::getpid()));
    const fs::path tree = base / "tree";
    const RemovedAtEnd removed{base};
    make_tree(tree, folders);

    std::vector<double> ours, theirs;
    double our_cpu = 0, their_cpu = 0;
    {
        bench::HeadlessCore core(base / "data");
        for (int round = 0; round < kRounds; ++round) {
            auto project = store::upsert_project(*core.app().state<store::Db>(), tree, "tree");
            if (!project) throw std::runtime_error(project.error().message);
            const std::string id = project->id;
            const std::string payload = "{\"id\":\"" + id + "\"}";
            const auto start = Clock::now();
            core.call("project_watch", payload);
            ours.push_back(seconds_since(start));
            if (round == kRounds - 1) {
                const double before = bench::cpu_seconds();
                burst(tree, files, "ours");
                until_still([&] { return core.capture().events().size(); });
                our_cpu = bench::cpu_seconds() - before;
                // The reference starts from the same tree.
                for (int s = 0; s < 100; ++s) {
                    const fs::path folder = tree / "d0" / ("s" + std::to_string(s));
                    fs::remove_all(folder);
                    fs::create_directory(folder);
                }
            }
            core.call("project_remove", payload);
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        Inotifywait reference(tree);
        theirs.push_back(seconds_since(start));
        if (round == kRounds - 1) {
            const double before = process_cpu_seconds(reference.pid);
            burst(tree, files, "theirs");
            until_still([&] { return process_cpu_seconds(reference.pid); });
            their_cpu = process_cpu_seconds(reference.pid) - before;
        }
    }
    const double our_setup = bench::percentile(ours, 0.5);
    const double their_setup = bench::percentile(theirs, 0.5);
    std::printf(
        "watch set-up of %d folders (median of %d): project_watch %.3f s, inotifywait -r -m %.3f s, "
        "ratio %.2f (target <= 1.2)\n",
        folders, kRounds, our_setup, their_setup, our_setup / their_setup);
    std::printf("CPU seconds during %d file creations: watcher %.3f s (the whole core), inotifywait %.3f s\n",
                files, our_cpu, their_cpu);
    return 0;
}
