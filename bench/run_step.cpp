// bench_run_step: page steps through browser::run_step on the real window: 2,000 `document.title` steps,
// one after another, from a worker thread, into one child webview; then the memory one idle child view
// costs. bench/run_step.sh runs it beside bench_run_step_reference (the same steps straight on WebKit's
// main thread) and compares.
//
// Prints one line: {"p50_us":..,"p99_us":..,"steps":..,"hops_p50_us":..,"limited_hops_p50_us":..,
// "loop_p50_us":..,
// "idle_view_pss_kib":..,"idle_cpu_ms":..,"idle_ms":..}
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/one_shot.h"
#include "framework/gtk/child_views.h"
#include "framework/gtk/main_thread.h"
#include "framework/webviews.h"
#include "process_tree.h"
#include "stats.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kSteps = 2000;
constexpr int kBlocks = 10;
// The page both programs load, so neither waits on a server.
constexpr const char* kPage = "data:text/html,<title>bench</title><p>step</p>";

boost::asio::awaitable<std::vector<double>> steps(framework::Webview view, int warm_up, int count) {
    std::vector<double> micros;
    for (int i = 0; i < warm_up + count; ++i) {
        auto start = Clock::now();
        auto answer = co_await browser::run_step(view, "document.title");
        auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!answer || *answer != "\"bench\"") {
            std::fprintf(stderr, "step %d: %s\n", i,
                         answer ? answer->c_str() : answer.error().message.c_str());
            co_return std::vector<double>{};
        }
        if (i >= warm_up) micros.push_back(spent);
    }
    co_return micros;
}

// The same two hops without WebKit: from the task to the main thread and back through the step's
// channel. What a step costs above the reference, at best.
std::function<void()> answer_on_main(OneShotSender<int> sender) {
    return [sender] { sender.send(1); };
}

// `limited`: waited for as a step is, within its time limit.
boost::asio::awaitable<std::vector<double>> hops(bool limited, int warm_up, int count) {
    std::vector<double> micros;
    for (int i = 0; i < warm_up + count; ++i) {
        auto start = Clock::now();
        auto [sender, receiver] = one_shot<int>();
        framework::gtk::on_main(answer_on_main(std::move(sender)));
        if (limited)
            (void)co_await receiver.receive_for(browser::kStepLimit);
        else
            (void)co_await receiver.receive();
        auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= warm_up) micros.push_back(spent);
    }
    co_return micros;
}

// The reference's own loop, run on the main thread against our child view: what the view itself costs,
// apart from the step runner around it.
struct Chain {
    WebKitWebView* view = nullptr;
    int warm_up = 0;
    int count = 0;
    int done = 0;
    Clock::time_point start;
    std::vector<double> micros;
    std::promise<void> finished;
};

void chain_next(Chain& chain);

void chain_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& chain = *static_cast<Chain*>(data);
    auto spent = std::chrono::duration<double, std::micro>(Clock::now() - chain.start).count();
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
        g_free(jsc_value_to_json(value, 0));
        g_object_unref(value);
    }
    if (chain.done++ >= chain.warm_up) chain.micros.push_back(spent);
    if (chain.done == chain.warm_up + chain.count) {
        chain.finished.set_value();
        return;
    }
    chain_next(chain);
}

void chain_next(Chain& chain) {
    chain.start = Clock::now();
    webkit_web_view_evaluate_javascript(chain.view, "document.title", -1, nullptr, nullptr, nullptr,
                                        chain_answered, &chain);
}

std::vector<double> loop_in_view(const framework::Webview& view, int warm_up, int count) {
    Chain chain;
    chain.warm_up = warm_up;
    chain.count = count;
    auto finished = chain.finished.get_future();
    if (!framework::run_on_ui(view, [&chain](WebKitWebView* v) {
            chain.view = v;
            chain_next(chain);
        }))
        return {};
    finished.get();
    return chain.micros;
}

int measure() {
    auto& host = testing::window_app().webviews();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the main page settles
    const long before = bench::tree_pss_kib();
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
    // The steps as a command's task sends them: one after another from one coroutine on the workers; in
    // blocks taking turns with the reference's loop on this same view, so that both see the same load of
    // the machine.
    std::vector<double> micros;
    std::vector<double> loop_micros;
    for (int block = 0; block < kBlocks; ++block) {
        auto some = testing::await(steps(*view, block == 0 ? kWarmUp : 0, kSteps / kBlocks));
        if (some.size() != kSteps / kBlocks) return 1;
        micros.insert(micros.end(), some.begin(), some.end());
        auto looped = loop_in_view(*view, block == 0 ? kWarmUp : 0, kSteps / kBlocks);
        loop_micros.insert(loop_micros.end(), looped.begin(), looped.end());
    }
    // In blocks taking turns, as the steps do: later blocks of a run tend to cost more here.
    std::vector<double> hop_micros;
    std::vector<double> limited_hop_micros;
    for (int block = 0; block < kBlocks; ++block) {
        auto plain = testing::await(hops(false, block == 0 ? kWarmUp : 0, kSteps / kBlocks));
        hop_micros.insert(hop_micros.end(), plain.begin(), plain.end());
        auto limited = testing::await(hops(true, block == 0 ? kWarmUp : 0, kSteps / kBlocks));
        limited_hop_micros.insert(limited_hop_micros.end(), limited.begin(), limited.end());
    }
    // Idle, the view open: the app's threads sleep (their CPU time barely moves).
    const double cpu_before = bench::cpu_seconds();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_cpu_ms = (bench::cpu_seconds() - cpu_before) * 1e3;
    const double idle_ms = std::chrono::duration<double, std::milli>(Clock::now() - idle_start).count();
    const long after = bench::tree_pss_kib();
    std::printf(
        "{\"p50_us\":%.1f,\"p99_us\":%.1f,\"steps\":%d,\"hops_p50_us\":%.1f,\"limited_hops_p50_us\":%.1f,"
        "\"loop_p50_us\":%.1f,"
        "\"idle_view_pss_kib\":%ld,\"idle_cpu_ms\":%.2f,\"idle_ms\":%.0f}\n",
        bench::percentile(micros, 0.5), bench::percentile(micros, 0.99), kSteps,
        bench::percentile(hop_micros, 0.5), bench::percentile(limited_hop_micros, 0.5),
        bench::percentile(loop_micros, 0.5), after - before, idle_cpu_ms, idle_ms);
    std::fflush(stdout);
    (void)testing::await(framework::close_webview(*view));
    return 0;
}

}  // namespace

int main() {
    return velmoran::testing::run_on_window(measure);
}
