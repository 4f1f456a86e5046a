// project_apply through the command handler: 200 writes of new 4 KiB files in one call, beside a C loop
// that does what the disk needs for the same files in the same kind of folder (write a temporary file,
// fsync, rename). On a real disk fsync dominates both; on tmpfs it is free and the ratio shows only the
// checks, checkpoint and manifest around the writes.
//
// Target: at most 1.3x the loop. Also create_test_copy of a generated 20,000-file project beside
// `cp -a --reflink=auto` of the same tree without the folders a copy leaves out or links (reported).
//
//   bench_project_apply [RUNS] [FOLDER]     (default 5 runs of each side, in a folder under /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "headless_core.h"
#include "json/reader.h"
#include "projects/copy.h"
#include "stats.h"

extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 5;
constexpr double kMaxRatio = 1.3;
constexpr int kWrites = 200;
constexpr std::size_t kFileBytes = 4096;
constexpr int kCopyFiles = 20000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_project_apply: %s\n", why.c_str());
    std::exit(2);
}

double median(std::vector<double> values) {
    return bench::percentile(std::move(values), 0.5);
}

double since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string call_task(bench::HeadlessCore& core, std::string_view name, std::string payload) {
    std::promise<framework::Reply> done;
    auto reply = done.get_future();
    core.start(name, std::move(payload), [&](framework::Reply r) { done.set_value(std::move(r)); });
    framework::Reply r = reply.get();
    if (r.kind == framework::Reply::Kind::Error) die(std::string(name) + " was refused: " + r.text);
    return r.text;
}

std::string content(int round, int i) {
    std::string text = fmt::format("round {} file {} ", round, i);
    text.resize(kFileBytes, 'x');
    return text;
}

// What the disk needs: each file through a temporary name, flushed, renamed.
double reference_round(const fs::path& folder, int round) {
    fs::create_directories(folder);
    const auto start = Steady::now();
    for (int i = 0; i < kWrites; ++i) {
        const std::string text = content(round, i);
        const fs::path target = folder / fmt::format("f{}.txt", i);
        const fs::path temporary = folder / fmt::format(".f{}.txt.tmp", i);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
            die("the reference loop failed");
    }
    return since(start);
}

double apply_round(bench::HeadlessCore& core, const std::string& id, int round) {
    std::string changes = "[";
    for (int i = 0; i < kWrites; ++i)
        changes += fmt::format(R"({}{{"kind":"write","path":"r{}/f{}.txt","text":"{}"}})", i ? "," : "", round, i,
                               content(round, i));
    changes += "]";
    const std::string payload = R"({"id":")" + id + R"(","changes":)" + changes + "}";
    const auto start = Steady::now();
    const std::string reply = call_task(core, "project_apply", payload);
    const double seconds = since(start);
    if (reply.find("\"checkpoint\"") == std::string::npos) die("project_apply did not apply: " + reply);
    return seconds;
}

int spawn_wait(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    std::string pattern = ((argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "bench-apply-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("cannot make a temporary folder");
    const fs::path root = fs::canonical(pattern);
    const fs::path project = root / "proj";
    fs::create_directories(project);
    int status = 0;
    {
        bench::HeadlessCore core(root / "data");
        core.dialogs().queue_answer(std::vector<fs::path>{project});
        const auto picked = json::parse(call_task(core, "project_pick", "{}"));
        if (!picked || !picked->get("id")) die("project_pick gave no project");
        const std::string id = picked->get("id")->as_string();

        std::vector<double> ours, theirs;
        for (int round = 0; round < runs; ++round) {
            theirs.push_back(reference_round(project / fmt::format("c{}", round), round));
            ours.push_back(apply_round(core, id, round));
        }
        const double ratio = median(ours) / median(theirs);
        std::printf("%d writes of %zu bytes: project_apply %.4f s, write+fsync+rename loop %.4f s, ratio %.2f "
                    "(target <= %.1f)\n",
                    kWrites, kFileBytes, median(ours), median(theirs), ratio, kMaxRatio);
        status = ratio <= kMaxRatio ? 0 : 1;
    }

    // A project of 20,000 files of about 2 KB in 400 folders, with a node_modules and a dist beside them.
    const fs::path big = root / "big";
    for (int i = 0; i < kCopyFiles; ++i)
        put(big / fmt::format("src/d{}/f{}.ts", i % 400, i), std::string(1500 + i % 1000, 'a'));
    for (int i = 0; i < 2000; ++i)
        put(big / fmt::format("node_modules/p{}/index.js", i), "module.exports = 1;\n");
    for (int i = 0; i < 500; ++i)
        put(big / fmt::format("dist/o{}.js", i), "out\n");
    put(big / "package.json", "{}\n");
    std::vector<double> copies, cps;
    for (int round = 0; round < runs; ++round) {
        const fs::path dest = root / fmt::format("cp{}", round);
        fs::create_directories(dest);
        auto start = Steady::now();
        if (spawn_wait({"cp", "-a", "--reflink=auto", (big / "src").string(), (big / "package.json").string(),
                        dest.string()}) != 0)
            die("cp failed");
        cps.push_back(since(start));
        start = Steady::now();
        auto copy = project_copy::create_test_copy(big, root / "test-copies", {});
        copies.push_back(since(start));
        if (!copy) die("create_test_copy failed: " + copy.error().message);
        fs::remove_all(dest);
    }
    std::printf("test copy of %d files: create_test_copy %.3f s, cp -a --reflink=auto %.3f s, ratio %.2f\n",
                kCopyFiles, median(copies), median(cps), median(copies) / median(cps));
    fs::remove_all(root);
    return status;
}
