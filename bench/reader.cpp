// bench_reader: the hidden page reader on the real window, inside the network tests' namespace (run by
// bench/reader.sh), beside bench_reader_reference, a bare WebKitGTK program of ours, in the same run:
//   - agent_call("sig") on the reader against the bare program evaluating the whole agent with "sig"
//     each time, and evaluating the short call agent_call sends once the agent's world keeps the agent;
//   - a whole reading of the static fixture (rendered_page's steps, its own clock's waits taken out)
//     against the bare program's load of the same page over a direct connection, to its innerText;
//   - the web processes before the first reading (no pane, no reader: none of theirs) and after it,
//     and what the reader adds to the app's memory (PSS of the process tree).
//
// Usage: bench_reader REFERENCE_BINARY FIXTURE_HTML
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/agent.h"
#include "browser/reader.h"
#include "commands/page_reader.h"
#include "gate/gate.h"
#include "json/reader.h"
#include "json/writer.h"
#include "process_tree.h"
#include "stats.h"
#include "support/peer.h"
#include "web/fetch.h"
#include "window_test_host.h"

namespace {

using namespace velmoran;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kReadings = 4;
constexpr int kWarmUp = 30;
constexpr int kSigs = 200;

const char* g_reference = nullptr;
const char* g_fixture = nullptr;

// The app's clock, with the time its sleepers actually slept added up: the waits a reading logs.
class LoggingClock final : public framework::Clock {
public:
    explicit LoggingClock(framework::Clock& inner) : inner_(inner) {}
    std::int64_t now_ms() const override { return inner_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) override {
        const auto start = SteadyClock::now();
        co_await inner_.sleep_for(span);
        waited += SteadyClock::now() - start;
    }
    SteadyClock::duration waited{};

private:
    framework::Clock& inner_;
};

// The reader's page, with the time its steps (scripts and agent calls) and its navigations (and address
// reads) took added up.
class TimedPage final : public browser::Page {
public:
    explicit TimedPage(framework::Webview view) : inner_(std::move(view)) {}
    boost::asio::awaitable<browser::StepAnswer> run(std::string script) override {
        const auto start = SteadyClock::now();
        auto answer = co_await inner_.run(std::move(script));
        steps += SteadyClock::now() - start;
        ++count;
        co_return answer;
    }
    boost::asio::awaitable<browser::StepAnswer> run_agent(std::string call) override {
        const auto start = SteadyClock::now();
        // The whole agent each time goes through run(), timed there.
        if (whole_agent) co_return co_await Page::run_agent(std::move(call));
        auto answer = co_await inner_.run_agent(std::move(call));
        steps += SteadyClock::now() - start;
        ++count;
        co_return answer;
    }
    boost::asio::awaitable<Result<void>> navigate(std::string url) override {
        const auto start = SteadyClock::now();
        auto done = co_await inner_.navigate(std::move(url));
        navigations += SteadyClock::now() - start;
        co_return done;
    }
    boost::asio::awaitable<Result<std::string>> current_url() override {
        const auto start = SteadyClock::now();
        auto url = co_await inner_.current_url();
        navigations += SteadyClock::now() - start;
        co_return url;
    }
    browser::ViewPage& view_page() { return inner_; }
    SteadyClock::duration steps{};
    SteadyClock::duration navigations{};
    int count = 0;
    // Calls the agent as the app did before its world kept it: the whole agent with every call.
    bool whole_agent = false;

private:
    browser::ViewPage inner_;
};

// The app's reader, as rendered_page uses it, on the logging clock.
class BenchReader final : public commands::browser::Reader {
public:
    BenchReader(framework::App& app, LoggingClock& clock) : app_(app), clock_(clock) {}
    boost::asio::awaitable<Result<browser::Page*>> page() override {
        if (!page_) {
            CO_TRY_LET(view, co_await browser::reader_webview(app_.webviews(), app_.paths().data_dir,
                                                              app_.state<gate::Gate>()));
            page_ = std::make_unique<TimedPage>(std::move(view));
        }
        co_return page_.get();
    }
    web::Resolver& resolver() override { return *app_.state<web::WebFetch>()->resolver; }
    framework::Clock& clock() override { return clock_; }
    browser::SettleSettings settle_settings() override { return {}; }
    browser::ViewPage* view_page() { return &page_->view_page(); }
    TimedPage* timed() { return page_.get(); }

private:
    framework::App& app_;
    LoggingClock& clock_;
    std::unique_ptr<TimedPage> page_;
};

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

boost::asio::awaitable<std::vector<double>> sigs(browser::ViewPage& page) {
    std::vector<double> micros;
    for (int i = 0; i < kWarmUp + kSigs; ++i) {
        json::Value none = json::Object();
        const auto start = SteadyClock::now();
        auto answer = co_await browser::agent_call(page, "sig", std::move(none));
        const auto spent = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
        if (!answer) {
            std::fprintf(stderr, "sig: %s\n", answer.error().message.c_str());
            co_return std::vector<double>{};
        }
        if (i >= kWarmUp) micros.push_back(spent);
    }
    co_return micros;
}

int measure() {
    auto& app = testing::window_app();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the main page settles
    const int web_before = bench::web_processes();
    const bool reader_before = testing::await(framework::find_webview(app.webviews(), "search")).has_value();
    const bool pane_before = testing::await(framework::find_webview(app.webviews(), "browser")).has_value();
    const long pss_before = bench::tree_pss_kib();

    std::string html = read_file(g_fixture);
    for (auto at = html.find("{LOOPBACK}"); at != std::string::npos; at = html.find("{LOOPBACK}"))
        html.replace(at, 10, "9");
    std::string body;
    json::write_string(body, html);
    testing::PeerOptions options;
    options.bind = "203.0.113.10";
    options.port = 80;
    auto site = testing::Peer::start(
        R"({"routes":[{"method":"*","path":"/static.html","answers":[{"headers":[["Content-Type","text/html; charset=utf-8"]],"body":)" +
            body + R"(}]}],"default":{"status":204}})",
        options);
    const std::string url = "http://203.0.113.10/static.html";

    LoggingClock clock(app.clock());
    BenchReader reader(app, clock);
    auto& lock = *app.state<commands::browser::PageReaderLock>();
    // The bare program evaluates the agent's "sig" two ways: the whole agent each time, and the call
    // agent_call sends once the world keeps the agent (kept first, as the first call of a document is).
    const auto scratch = std::filesystem::path(testing::scratch_folder("bench"));
    const auto script_file = scratch / "sig.js";
    const auto keep_file = scratch / "keep.js";
    const auto call_file = scratch / "call.js";
    const std::string sig_call = browser::agent_arguments("sig", json::Object());
    std::ofstream(script_file) << browser::agent_script("sig", json::Object());
    std::ofstream(keep_file) << browser::keep_agent_script(sig_call);
    std::ofstream(call_file) << browser::kept_agent_call(sig_call);

    // Rounds of ours and the bare program's in turn, so that both see the same load of the (shared)
    // machine; each round's ratio is ours over the bare program's of that round.
    std::vector<double> reading_ms, waits_ms, sig_us, ref_sig_us, ref_load_ms, sig_ratios, load_ratios;
    std::vector<double> ref_kept_us, kept_ratios;
    std::vector<double> steps_ms, navigations_ms, whole_reading_ms, whole_steps_ms;
    int step_counts = 0;
    int web_after = 0;
    long pss_after = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> round_reading;
        // One reading, less its waits; false when it failed.
        auto reading = [&](bool whole_agent, std::vector<double>& into, std::vector<double>& steps_into) {
            clock.waited = {};
            if (auto* timed = reader.timed()) {
                timed->steps = {};
                timed->navigations = {};
                timed->count = 0;
                timed->whole_agent = whole_agent;
            }
            const auto start = SteadyClock::now();
            auto read = testing::await(commands::browser::read_rendered(reader, lock, url, 0));
            const double total =
                std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
            if (!read) {
                std::fprintf(stderr, "reading: %s\n", read.error().message.c_str());
                return false;
            }
            const double waited = std::chrono::duration<double, std::milli>(clock.waited).count();
            into.push_back(total - waited);
            waits_ms.push_back(waited);
            steps_into.push_back(std::chrono::duration<double, std::milli>(reader.timed()->steps).count());
            navigations_ms.push_back(
                std::chrono::duration<double, std::milli>(reader.timed()->navigations).count());
            if (!whole_agent) step_counts = reader.timed()->count;
            return true;
        };
        std::vector<double> unused;
        // The first of a round starts (in the first round) the reader's web process.
        if (!reading(false, unused, unused)) return 1;
        for (int i = 0; i < kReadings; ++i) {
            if (!reading(false, round_reading, steps_ms)) return 1;
            // In turn, now and then: the whole agent with every call, as before the world kept it.
            if (i % 2 == 1 && !reading(true, whole_reading_ms, whole_steps_ms)) return 1;
        }
        if (auto* timed = reader.timed()) timed->whole_agent = false;
        if (round == 0) {
            web_after = bench::web_processes();
            std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
            pss_after = bench::tree_pss_kib();
        }
        // The fingerprint, on the page loaded and left there.
        auto opened = testing::await(commands::browser::open_reader(reader, url));
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
            return 1;
        }
        auto round_sig = testing::await(sigs(*reader.view_page()));
        if (round_sig.size() != kSigs) return 1;

        const std::string command = std::string(g_reference) + " " + url + " " + script_file.string() + " " +
                                    keep_file.string() + " " + call_file.string();
        std::string line;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe))
                line = buffer;
            pclose(pipe);
        }
        auto reference = json::parse(line);
        if (!reference || !reference->is_object()) {
            std::fprintf(stderr, "the reference said: %s\n", line.c_str());
            return 1;
        }
        auto number = [&reference](std::string_view key) {
            const json::Value* v = reference->as_object().find(key);
            if (!v) return 0.0;
            return v->is_f64() ? v->as_f64() : v->is_u64() ? static_cast<double>(v->as_u64()) : 0.0;
        };
        const double round_ref_sig = number("sig_p50_us");
        const double round_ref_load = number("load_p50_ms");
        const double round_ref_kept = number("kept_sig_p50_us");
        ref_kept_us.push_back(round_ref_kept);
        kept_ratios.push_back(bench::percentile(round_sig, 0.5) / round_ref_kept);
        ref_sig_us.push_back(round_ref_sig);
        ref_load_ms.push_back(round_ref_load);
        sig_ratios.push_back(bench::percentile(round_sig, 0.5) / round_ref_sig);
        load_ratios.push_back(bench::percentile(round_reading, 0.5) / round_ref_load);
        sig_us.insert(sig_us.end(), round_sig.begin(), round_sig.end());
        reading_ms.insert(reading_ms.end(), round_reading.begin(), round_reading.end());
    }
    const double sig_p50 = bench::percentile(sig_us, 0.5);
    std::printf("agent_call(\"sig\"): p50 %.0f us, p99 %.0f us (%d calls)\n", sig_p50,
                bench::percentile(sig_us, 0.99), kSigs * kRounds);
    std::printf("bare evaluate of the whole agent with \"sig\" (%zu bytes): p50 of the rounds %.0f us\n",
                browser::agent_script("sig", json::Object()).size(), bench::percentile(ref_sig_us, 0.5));
    std::printf("  ratio, median of %d rounds %.2f (rounds:", kRounds, bench::percentile(sig_ratios, 0.5));
    for (double r : sig_ratios)
        std::printf(" %.2f", r);
    std::printf("; target <= 1.20), p50 %.1f ms (target < 20 ms)\n", sig_p50 / 1000);
    std::printf(
        "bare evaluate of the call agent_call sends (%zu bytes), the agent kept: p50 of the rounds %.0f us\n",
        browser::kept_agent_call(sig_call).size(), bench::percentile(ref_kept_us, 0.5));
    std::printf("  ratio, median of %d rounds %.2f (rounds:", kRounds, bench::percentile(kept_ratios, 0.5));
    for (double r : kept_ratios)
        std::printf(" %.2f", r);
    std::printf("; target <= 1.20)\n");
    std::printf(
        "rendered_page of the static page through the gate: p50 %.1f ms without its waits "
        "(waits p50 %.0f ms; %d readings)\n",
        bench::percentile(reading_ms, 0.5), bench::percentile(waits_ms, 0.5), kReadings * kRounds);
    std::printf(
        "  of which its %d page steps p50 %.1f ms; the navigations and the address reads p50 %.1f ms\n",
        step_counts, bench::percentile(steps_ms, 0.5), bench::percentile(navigations_ms, 0.5));
    std::printf(
        "  in turn, the whole agent sent with every call (as before its world kept it): p50 %.1f ms, its "
        "page "
        "steps p50 %.1f ms (%zu readings)\n",
        bench::percentile(whole_reading_ms, 0.5), bench::percentile(whole_steps_ms, 0.5),
        whole_reading_ms.size());
    std::printf("bare load to innerText over a direct connection: p50 of the rounds %.1f ms\n",
                bench::percentile(ref_load_ms, 0.5));
    std::printf("  ratio, median of %d rounds %.2f (rounds:", kRounds, bench::percentile(load_ratios, 0.5));
    for (double r : load_ratios)
        std::printf(" %.2f", r);
    std::printf("; target <= 1.50)\n");
    std::printf("web processes: %d before the first reading (reader %s, pane %s), %d after it\n", web_before,
                reader_before ? "there" : "none", pane_before ? "there" : "none", web_after);
    std::printf("the reader adds %.1f MiB PSS to the app's process tree (%.1f -> %.1f MiB)\n",
                double(pss_after - pss_before) / 1024, double(pss_before) / 1024, double(pss_after) / 1024);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_reader REFERENCE_BINARY FIXTURE_HTML (through bench/reader.sh)\n");
        return 2;
    }
    g_reference = argv[1];
    g_fixture = argv[2];
    return velmoran::testing::run_on_window(measure);
}
