// project_search through the command handler on a generated project (20,000 text files, about 150 MB,
// with ".gitignore" rules and a node_modules folder), beside ripgrep on one thread with the same rules:
// hidden files searched, the global excludes file and the repository requirement off, files over 1 MiB
// passed over, case ignored, the query literal, and each skipped folder left out by name.
//
// Targets: a full scan for a lower-case literal that matches nothing at most 3x `rg -j1`; the time to
// the first 200 matches of a common word is printed. Also project_read of 1 MiB files (hash and UTF-8
// check) beside sha256sum over the same files.
//
//   bench_project_search [RUNS]     (default 5 runs of each side)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "headless_core.h"
#include "json/reader.h"
#include "projects/files.h"
#include "stats.h"
#include "support/temp_dir.h"

// Writes a repeatable project of random code-like text, opens it in a headless core and runs two
// comparisons on it. The first alternates a search that finds nothing with ripgrep on the same
// tree, and times a common word beside them; the second reads the large files one by one against a
// single sha256sum process. Handler requests go through call_task and outside programs through
// run_program, and both end the process on failure, so a failed run never enters a median. The
// exit code is 0 only if both ratios meet their targets.
extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 5;
constexpr double kMaxScanRatio = 3.0;
constexpr int kFiles = 20000;
constexpr int kFolders = 400;
constexpr int kReadFiles = 20;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_project_search: %s\n", why.c_str());
    std::exit(2);
}

// Takes a copy, so the caller's samples stay intact and can be asked for again when the results
// are printed.
double median(std::vector<double> values) {
    return bench::percentile(std::move(values), 0.5);
}

// The search for a common word relies on "handler" being in this list, and the no-match search on
// none of its own words being here.
const char* kWords[] = {"const",  "value",  "return", "function", "import", "export", "while", "string",
                        "number", "result", "config", "handler",  "index",  "render", "state", "props"};

// About 7.5 KB of code-like lines.
std::string text_file(std::mt19937& rng, std::size_t bytes) {
    std::string out;
    // The size is checked only between lines, so the text can run past the request by part of a
    // line. The longest line is 113 bytes: 4 of indent, 12 words of 8 letters with a separator
    // each, and the newline.
    while (out.size() < bytes) {
        const int words = 3 + static_cast<int>(rng() % 10);
        out.append(rng() % 4 == 0 ? "    " : "");
        for (int w = 0; w < words; ++w) {
            out += kWords[rng() % std::size(kWords)];
            out += w + 1 < words ? ' ' : ';';
        }
        out += '\n';
    }
    return out;
}

void write(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void generate(const fs::path& project) {
    // A fixed seed, with plain remainders in place of library distributions, gives the same text
    // on each run, so results can be compared.
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i) {
        // Number 20 becomes node_modules/pkg20/f20.log, 10 becomes src/m1/d10/f10.log and 21
        // becomes src/m2/d21/f21.ts. Every tenth file is a log, which the ignore rules below leave
        // out, so 18,000 .ts files remain to be searched.
        const int folder = i % kFolders;
        const char* ext = i % 10 == 0 ? "log" : "ts";
        const fs::path dir =
            folder % 20 == 0 ? project / "node_modules" / fmt::format("pkg{}", folder)
                             : project / "src" / fmt::format("m{}", folder / 10) / fmt::format("d{}", folder);
        write(dir / fmt::format("f{}.{}", i, ext), text_file(rng, 4000 + rng() % 7000));
    }
    write(project / ".gitignore", "*.log\n/build/\ntmp-*\n");
    // The 200 bytes held back cover the overshoot of text_file, at most 112 bytes, so these files
    // stay below 1 MiB and the size limit given to ripgrep does not drop them.
    for (int i = 0; i < kReadFiles; ++i)
        write(project / "big" / fmt::format("r{}.txt", i), text_file(rng, (1 << 20) - 200));
}

double run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The clock covers starting the program, its work and the wait for its exit; preparing the
    // arguments is left out.
    const auto start = Steady::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        die("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // ripgrep exits 1 when nothing matched.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) die(argv[0] + " failed");
    return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string call_task(bench::HeadlessCore& core, std::string_view name, std::string payload) {
    // The callback fulfils this local promise by reference, and get() blocks until it has. It must
    // run exactly once: without a call the wait never ends, and a second set_value would throw.
    std::promise<framework::Reply> done;
    auto reply = done.get_future();
    core.start(name, std::move(payload), [&](framework::Reply r) { done.set_value(std::move(r)); });
    framework::Reply r = reply.get();
    if (r.kind == framework::Reply::Kind::Error) die(std::string(name) + " was refused: " + r.text);
    return r.text;
}

double timed_task(bench::HeadlessCore& core, std::string_view name, const std::string& payload) {
    const auto start = Steady::now();
    call_task(core, name, payload);
    return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path project = root / "project";
    std::printf("generating %d files...\n", kFiles);
    generate(project);

    fs::create_directories(root / "data");
    bench::HeadlessCore core(root / "data");
    // Opened the way the page opens it: the folder dialog's answer, then project_pick.
    core.dialogs().queue_answer(std::vector<fs::path>{project});
    const auto picked = json::parse(call_task(core, "project_pick", "{}"));
    if (!picked || !picked->get("id")) die("project_pick gave no project");
    const std::string id = picked->get("id")->as_string();

    // The generated folder is no git repository, so without --no-require-git ripgrep would pass
    // over its .gitignore and search the logs as well.
    std::vector<std::string> rg = {
        "rg", "-j1", "--hidden", "--no-ignore-global", "--no-require-git", "--max-filesize",
        "1M", "-i",  "-F"};
    // The names come from the project's own list, so a folder added there is excluded here too;
    // node_modules becomes "!node_modules/".
    for (auto name : projects::SKIPPED_FOLDERS) {
        rg.push_back("-g");
        rg.push_back(fmt::format("!{}/", name));
    }
    const std::string absent = "qqzzyx never here";
    auto rg_scan = rg;
    rg_scan.push_back(absent);
    const std::string scan = fmt::format(R"({{"id":"{}","query":"{}","regex":false}})", id, absent);
    const std::string common = fmt::format(R"({{"id":"{}","query":"handler","regex":false}})", id);

    // One untimed run of each side, so that neither pays for a cold cache in the first sample.
    timed_task(core, "project_search", scan);
    run_program(rg_scan, project);
    std::vector<double> ours, theirs, first;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(timed_task(core, "project_search", scan));
        theirs.push_back(run_program(rg_scan, project));
        first.push_back(timed_task(core, "project_search", common));
    }
    const double scan_ratio = median(ours) / median(theirs);
    std::printf("no-match scan: project_search %.3f s, rg -j1 %.3f s, ratio %.2f (target <= %.1f)\n",
                median(ours), median(theirs), scan_ratio, kMaxScanRatio);
    std::printf("first 200 matches of a common word: %.4f s\n", median(first));

    std::vector<double> reads, sums;
    std::vector<std::string> sha = {"sha256sum"};
    for (int i = 0; i < kReadFiles; ++i)
        sha.push_back(fmt::format("big/r{}.txt", i));
    // One round more than asked for, as the first is thrown away. Each round makes 20 separate
    // project_read requests, while sha256sum gets all 20 paths in one start, relative to the
    // project folder it runs in.
    for (int i = 0; i < runs + 1; ++i) {
        const auto start = Steady::now();
        for (int f = 0; f < kReadFiles; ++f)
            call_task(core, "project_read",
                      fmt::format(R"({{"id":"{}","path":"big/r{}.txt","allowSecret":false}})", id, f));
        const double read = std::chrono::duration<double>(Steady::now() - start).count();
        const double sum = run_program(sha, project);
        if (i == 0) continue;  // the warm-up round
        reads.push_back(read);
        sums.push_back(sum);
    }
    const double read_ratio = median(reads) / median(sums);
    std::printf("project_read of %d files of 1 MiB: %.3f s, sha256sum %.3f s, ratio %.2f (target <= 1.0)\n",
                kReadFiles, median(reads), median(sums), read_ratio);
    // The time for the common word is only printed and has no say in the result.
    return scan_ratio <= kMaxScanRatio && read_ratio <= 1.0 ? 0 : 1;
}
