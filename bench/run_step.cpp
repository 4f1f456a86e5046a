// bench_run_step: page steps through browser::run_step on the real window: 2,000 `document.title` steps,
// one after another, from a worker thread, into one child webview; then the memory one idle child view
// costs. bench/run_step.sh runs it beside bench_run_step_reference (the same steps straight on WebKit's
// main thread) and compares.
//
// Prints one line: {"p50_us":..,"p99_us":..,"steps":..,"idle_view_pss_kib":..}
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/webviews.h"
#include "stats.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kSteps = 2000;
// The page both programs load, so neither waits on a server.
constexpr const char* kPage = "data:text/html,<title>bench</title><p>step</p>";

// Proportional set size of this process and every process below it, in KiB.
long tree_pss_kib() {
    std::set<pid_t> tree{getpid()};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
            if (pid <= 0 || tree.contains(pid)) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            pid_t parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            if (tree.contains(parent)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    long total = 0;
    for (pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    return total;
}

boost::asio::awaitable<std::vector<double>> steps(framework::Webview view) {
    std::vector<double> micros;
    for (int i = 0; i < kWarmUp + kSteps; ++i) {
        auto start = Clock::now();
        auto answer = co_await browser::run_step(view, "document.title");
        auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!answer || *answer != "\"bench\"") {
            std::fprintf(stderr, "step %d: %s\n", i,
                         answer ? answer->c_str() : answer.error().message.c_str());
            co_return std::vector<double>{};
        }
        if (i >= kWarmUp) micros.push_back(spent);
    }
    co_return micros;
}

int measure() {
    auto& host = testing::window_app().webviews();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the main page settles
    const long before = tree_pss_kib();
    framework::WebviewSpec spec;
    spec.label = "bench";
    spec.url = kPage;
    spec.data_folder = testing::scratch_folder("bench");
    spec.placement.bounds = {0, 0, 800, 600};
    auto view = testing::await(framework::create_webview(host, spec));
    if (!view) {
        std::fprintf(stderr, "%s\n", view.error().message.c_str());
        return 1;
    }
    for (int i = 0; i < 100; ++i) {
        auto title = testing::await(browser::run_step(*view, "document.title"));
        if (title && *title == "\"bench\"") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<double> micros;
    for (int i = 0; i < kWarmUp + kSteps; ++i) {
        auto start = Clock::now();
        auto answer = testing::await(browser::run_step(*view, "document.title"));
        auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!answer || *answer != "\"bench\"") {
            std::fprintf(stderr, "step %d: %s\n", i,
                         answer ? answer->c_str() : answer.error().message.c_str());
            return 1;
        }
        if (i >= kWarmUp) micros.push_back(spent);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
    const long after = tree_pss_kib();
    std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"steps\":%d,\"idle_view_pss_kib\":%ld}\n",
                bench::percentile(micros, 0.5), bench::percentile(micros, 0.99), kSteps, after - before);
    std::fflush(stdout);
    (void)testing::await(framework::close_webview(*view));
    return 0;
}

}  // namespace

int main() {
    return velmoran::testing::run_on_window(measure);
}
