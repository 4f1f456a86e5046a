// project_find_symbol's cold index of 5,000 source files through the command handler, beside a bare
// loop in this binary that reads each of the same files and parses it with the same grammars (tree
// freed); the whole process runs on CPU 0, and so does ctags on the same folder, which is reported only.
// The files are copied at bench time: Python's standard library, then the frontend's npm packages.
//
// Targets: the cold index at most 1.25x the bare loop; a warm re-index (the kept index stale, every file
// unchanged) at most 0.1x the cold one.
//
//   bench_project_symbols [RUNS]     (default 3 runs of each side)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/clock.h"
#include "headless_core.h"
#include "json/reader.h"
#include "projects/symbols.h"
#include "stats.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
namespace ps = velmoran::project_symbols;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 3;
constexpr std::size_t kFiles = 5000;
constexpr std::size_t kPerFolder = 100;
constexpr double kMaxColdRatio = 1.25;
constexpr double kMaxWarmShare = 0.1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_project_symbols: %s\n", why.c_str());
    std::exit(2);
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

bool wanted(const fs::path& path, std::initializer_list<const char*> extensions) {
    const std::string ext = path.extension().string();
    if (std::none_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; })) return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size <= ps::kMaxIndexedBytes && ps::language_for_path(path.filename().string());
}

// Sorted, so that every run and machine picks the same files from the same trees.
std::vector<fs::path> sources(const fs::path& frontend_modules) {
    std::vector<fs::path> python, node;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/lib/python3.11", ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file() && wanted(it->path(), {".py"})) python.push_back(it->path());
    for (auto it = fs::recursive_directory_iterator(frontend_modules, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_regular_file() && wanted(it->path(), {".js", ".ts"})) node.push_back(it->path());
    std::sort(python.begin(), python.end());
    std::sort(node.begin(), node.end());
    std::vector<fs::path> all = std::move(python);
    for (auto& p : node) {
        if (all.size() >= kFiles) break;
        all.push_back(std::move(p));
    }
    all.resize(std::min(all.size(), kFiles));
    return all;
}

// The copies, flat enough that no skipped folder name or ignore file is in the way.
std::vector<fs::path> copy_into(const fs::path& project, const std::vector<fs::path>& files) {
    std::vector<fs::path> copies;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path to = project / fmt::format("d{:03}", i / kPerFolder) /
                            fmt::format("{:04}_{}", i, files[i].filename().string());
        fs::create_directories(to.parent_path());
        fs::copy_file(files[i], to, fs::copy_options::overwrite_existing);
        copies.push_back(to);
    }
    return copies;
}

// What the index cannot do with less: read every file and parse it, the tree freed.
double bare_loop(const std::vector<fs::path>& files) {
    const auto start = Steady::now();
    TSParser* parser = ts_parser_new();
    std::string text;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto grammar = ps::language_for_path(file.filename().string());
        if (!grammar || !ts_parser_set_language(parser, ps::language(*grammar))) die("no grammar for a copy");
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
        ts_tree_delete(tree);
    }
    ts_parser_delete(parser);
    return seconds_since(start);
}

double run_program(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t quiet;  // ctags warns about every tag it cannot name
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Steady::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&quiet);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return seconds_since(start);
}

std::string pick(bench::HeadlessCore& core, const fs::path& folder) {
    core.dialogs().queue_answer(std::vector<fs::path>{folder});
    const auto picked = json::parse(core.call_awaited("project_pick", "{}"));
    if (!picked || !picked->get("id")) die("project_pick gave no project");
    return picked->get("id")->as_string();
}

double timed_find(bench::HeadlessCore& core, const std::string& id) {
    const auto start = Steady::now();
    const std::string reply =
        core.call_awaited("project_find_symbol", fmt::format(R"({{"id":"{}","name":"parse"}})", id));
    const double took = seconds_since(start);
    if (reply.find("\"partial\":false") == std::string::npos) die("a partial index: " + reply.substr(0, 200));
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) die("cannot pin to CPU 0");

    const fs::path modules = fs::path(VELMORAN_SOURCE_DIR) / "frontend" / "node_modules";
    if (!fs::is_directory(modules)) die("no " + modules.string() + ": build the frontend first");
    const std::vector<fs::path> files = sources(modules);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    std::printf("copying %zu files (%zu of them Python's) into %d projects...\n", files.size(),
                static_cast<std::size_t>(std::count_if(files.begin(), files.end(),
                                                       [](const fs::path& p) { return p.extension() == ".py"; })),
                runs + 1);
    std::vector<fs::path> projects;
    std::vector<std::vector<fs::path>> copies;
    for (int i = 0; i <= runs; ++i) {
        projects.push_back(root / fmt::format("project{}", i));
        copies.push_back(copy_into(projects.back(), files));
    }

    auto clock = std::make_shared<framework::ManualClock>();
    fs::create_directories(root / "data");
    bench::HeadlessCore core(root / "data", {}, clock);
    std::vector<std::string> ids;
    for (const auto& p : projects) ids.push_back(pick(core, p));

    // Round 0 warms the page cache and the allocator on its own copy; every round then indexes a copy
    // the caches never saw.
    timed_find(core, ids[0]);
    bare_loop(copies[0]);
    std::vector<double> cold, bare, warm, ctags;
    for (int i = 1; i <= runs; ++i) {
        cold.push_back(timed_find(core, ids[i]));
        bare.push_back(bare_loop(copies[i]));
        clock->advance(ps::kIndexFresh + std::chrono::seconds(1));
        warm.push_back(timed_find(core, ids[i]));
        ctags.push_back(run_program({"taskset", "-c", "0", "ctags", "-R", "--languages=Python,JavaScript,TypeScript",
                                     "-f", "/dev/null", projects[i].string()}));
    }
    const double cold_ratio = median(cold) / median(bare);
    const double warm_share = median(warm) / median(cold);
    std::printf("cold index: project_find_symbol %.3f s, bare read+parse loop %.3f s, ratio %.2f (target <= %.2f)\n",
                median(cold), median(bare), cold_ratio, kMaxColdRatio);
    std::printf("warm re-index: %.4f s, %.3f of the cold one (target <= %.2f)\n", median(warm), warm_share,
                kMaxWarmShare);
    std::printf("ctags -R on the same folder (reported, not a target): %.3f s; the bare loop is %.1fx it\n",
                median(ctags), median(bare) / median(ctags));
    return cold_ratio <= kMaxColdRatio && warm_share <= kMaxWarmShare ? 0 : 1;
}
