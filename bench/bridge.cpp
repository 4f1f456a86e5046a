// The phone bridge on the headless core against the account website fake over loopback HTTPS (the test
// CA, connections kept alive), each beside a bare loop doing the least the same work needs in one run:
// one libcurl easy handle and one credential-store read through libsecret per call, as the bridge reads
// the token for every call.
//
//   (a) polls: the fake answers each poll with one request while the frontend holds every answer;
//       polls per second, target at least 0.8x the bare loop's.
//   (b) answers: one request at a time, answered at once with 10 lines and the end; the time from the
//       first line to the post's arrival at the fake, less the 100 ms batch window, beside the bare
//       loop sleeping 100 ms after its own stamp and posting the same body; target median and p99
//       within the bare loop's + 1 ms.
//
//   tests/support/with-keyring.sh bench_bridge [POLLS] [ANSWERS]     (default 1000 and 200)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_account.h"
#include "bridge/bridge.h"
#include "keychain/keychain.h"
#include "stats.h"
#include "support/account_site.h"
#include "support/test_app.h"

namespace {

using namespace velmoran;
using namespace std::chrono_literals;

constexpr int kDefaultPolls = 1000;
constexpr int kDefaultAnswers = 200;
constexpr int kLines = 10;
constexpr std::string_view kToken = "dt_bench-token";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_bridge: %s\n", why.c_str());
    std::exit(2);
}

std::int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string work_with(const std::string& id) {
    return R"({"requests":[{"id":")" + id + R"(","body":{"n":1}}],"cancelled":[]})";
}

// The fake's arrival stamps of the requests to `path`, in order.
std::vector<std::int64_t> stamps(testing::AccountSite& site, std::string_view path) {
    std::vector<std::int64_t> out;
    for (const auto& request : site.requests())
        if (request.target == path) out.push_back(request.mono_ns);
    return out;
}

// Waits for the fake to have seen `count` requests of `route`, as long as they keep coming; a run that
// stalls says what it saw.
void wait_for(testing::AccountSite& site, std::string_view route, int count) {
    std::size_t seen_before = 0;
    for (;;) {
        try {
            site.wait_count(route, count);
            return;
        } catch (const std::exception&) {
            const auto requests = site.requests();
            if (requests.size() > seen_before) {
                seen_before = requests.size();
                continue;
            }
            std::string seen;
            for (const auto& request : requests)
                seen += "\n  " + request.method + " " + request.target + " " + request.body.substr(0, 80);
            die(std::string(route) + " never reached " + std::to_string(count) + "; the fake saw:" +
                seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0));
        }
    }
}

void row(const char* name, const std::vector<double>& ours, const std::vector<double>& bare, bool& within) {
    const double m = bench::percentile(ours, 0.5), mb = bench::percentile(bare, 0.5);
    const double p = bench::percentile(ours, 0.99), pb = bench::percentile(bare, 0.99);
    std::printf("%-22s median %8.3f ms (bare %8.3f)   p99 %8.3f ms (bare %8.3f)\n", name, m, mb, p, pb);
    within = within && m <= mb + 1.0 && p <= pb + 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VELMORAN_TEST_KEYRING")) die("run inside tests/support/with-keyring.sh");
    const int polls = argc > 1 ? std::max(2, std::atoi(argv[1])) : kDefaultPolls;
    const int answers = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultAnswers;
    testing::TestApp app;
    auto site = testing::AccountSite::start();
    const std::string service = app.app().paths().app_id;
    const account::Website website = site->website(service);
    app.app().manage(std::make_shared<account::Website>(website));
    site->add_token(kToken);
    if (!keychain::write_secret(service, account::kDeviceTokenEntry, kToken)) die("cannot store the token");
    bench::BareAccountClient bare(website, service);
    const std::string origin = site->origin();

    // (a) The bare loop first: once enabled, the bridge always has a poll waiting at the fake.
    for (int i = 0; i < polls; ++i)
        site->relay_work(work_with("bare-" + std::to_string(i)));
    for (int i = 0; i < polls; ++i)
        if (long status = bare.call(origin + "/api/relay/next", bare.token()); status != 200)
            die("a bare poll was answered " + std::to_string(status));
    const auto bare_polls = stamps(*site, "/api/relay/next");
    for (int i = 0; i < polls; ++i)
        site->relay_work(work_with("r" + std::to_string(i)));
    if (app.invoke("bridge_enable", R"({"on":true})") != "null") die("bridge_enable was refused");
    wait_for(*site, "relay-next", 2 * polls + 1);
    const auto all_polls = stamps(*site, "/api/relay/next");
    auto rate = [](std::int64_t first, std::int64_t last, int count) {
        return static_cast<double>(count - 1) / (static_cast<double>(last - first) / 1e9);
    };
    const double bare_rate = rate(bare_polls.front(), bare_polls.back(), polls);
    const double our_rate = rate(all_polls[polls], all_polls[2 * polls - 1], polls);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("polls per second      ours %8.0f   bare %8.0f   ratio %.2f (target >= 0.8)\n", our_rate,
                bare_rate, our_rate / bare_rate);
    // Let the held answers go, once every request has been handed out.
    app.wait_events(static_cast<std::size_t>(polls));
    for (int i = 0; i < polls; ++i)
        { auto got = app.invoke("bridge_end", R"({"id":"r)" + std::to_string(i) + R"("})"); if (got != "null") die("bridge_end: " + got); }
    wait_for(*site, "relay-reply", polls);

    // (b) Answers, one request at a time.
    const std::string lines = [] {
        std::string out;
        for (int i = 0; i < kLines; ++i)
            out += std::string(i ? "," : "") + "\"line " + std::to_string(i) + "\"";
        return out;
    }();
    std::vector<double> ours_ms, bare_ms;
    int posts = polls;
    const std::size_t events_before = app.capture().events().size();
    for (int i = 0; i < answers; ++i) {
        const std::string id = "a" + std::to_string(i);
        site->relay_work(work_with(id));
        app.wait_events(events_before + static_cast<std::size_t>(i) + 1);
        const std::int64_t first = mono_ns();
        for (int l = 0; l < kLines; ++l)
            app.invoke("bridge_send", R"({"id":")" + id + R"(","line":"line )" + std::to_string(l) + R"("})");
        app.invoke("bridge_end", R"({"id":")" + id + R"("})");
        wait_for(*site, "relay-reply", ++posts);
        ours_ms.push_back(static_cast<double>(stamps(*site, "/api/relay/reply").back() - first) / 1e6 - 100.0);

        const std::string body = R"({"done":true,"id":")" + id + R"(","lines":[)" + lines + "]}";
        const std::int64_t start = mono_ns();
        std::this_thread::sleep_for(100ms);
        if (bare.call(origin + "/api/relay/reply", bare.token(), &body) != 200) die("a bare post was refused");
        ++posts;
        bare_ms.push_back(static_cast<double>(stamps(*site, "/api/relay/reply").back() - start) / 1e6 - 100.0);
    }
    bool within = our_rate >= 0.8 * bare_rate;
    row("answer post latency", ours_ms, bare_ms, within);
    std::printf("targets: %s\n", within ? "met" : "missed");
    return 0;
}
