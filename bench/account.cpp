// The account commands on the headless core against the account website fake over loopback HTTPS (the
// test CA, connections kept alive), each beside a bare loop doing the same work in one run: one libcurl
// easy handle, the same credential-store reads through libsecret, and for the settings the same write
// and rename of "config.json". Every command is timed twice: as run, and with the keychain's memory of
// recent reads off, so that both sides read the credential store on every call.
//
// Target: median and p99 of every row at most 1.2x the bare loop's.
//
//   tests/support/with-keyring.sh bench_account [CALLS]     (default 500 calls of each)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bare_account.h"
#include "keychain/keychain.h"
#include "keychain/recent_secrets.h"
#include "stats.h"
#include "support/account_site.h"
#include "support/test_app.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultCalls = 500;
constexpr double kMaxRatio = 1.2;
constexpr std::string_view kToken = "dt_bench-token";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_account: %s\n", why.c_str());
    std::exit(2);
}

struct Row {
    const char* name;
    std::vector<double> ours, bare;
};

double seconds_since(Steady::time_point started) {
    return std::chrono::duration<double>(Steady::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VELMORAN_TEST_KEYRING")) die("run inside tests/support/with-keyring.sh");
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCalls;
    testing::TestApp app;
    auto site = testing::AccountSite::start();
    const std::string service = app.app().paths().app_id;
    const account::Website website = site->website(service);
    app.app().manage(std::make_shared<account::Website>(website));
    site->add_token(kToken);
    if (!keychain::write_secret(service, account::kDeviceTokenEntry, kToken)) die("cannot store the token");

    bench::BareAccountClient bare(website, service);
    const std::string origin = site->origin();
    const fs::path config = app.app().paths().data_dir / "config.json";
    const fs::path temporary = app.app().paths().data_dir / "config.json.tmp";

    // Each command twice: as run, where a token read in the last few seconds is answered from memory,
    // and with that memory off, so that every call reads the credential store as the bare loop does.
    Row rows[] = {{"account_get_status", {}, {}},
                  {"account_hosted_status", {}, {}},
                  {"account_config", {}, {}},
                  {"account_get_status, store read", {}, {}},
                  {"account_hosted_status, store read", {}, {}},
                  {"account_config, store read", {}, {}}};
    constexpr const char* kCommands[] = {"account_get_status", "account_hosted_status", "account_config"};
    // Routed in the bench's own thread, so that a round times the command and not a hop to the IPC
    // thread; the reply of a task still comes from wherever the task ends.
    auto ours = [&](const char* name) {
        const auto started = Steady::now();
        std::promise<framework::Reply> replied;
        framework::Call call;
        call.name = name;
        call.request.payload = framework::Payload::json_text("{}");
        call.webview = "main";
        call.origin = "app://localhost";
        call.reply = framework::ReplyHandle::to([&](framework::Reply r) { replied.set_value(std::move(r)); });
        app.app().route(call);
        const framework::Reply reply = replied.get_future().get();
        const double took = seconds_since(started);
        if (reply.kind == framework::Reply::Kind::Error) die(std::string(name) + ": " + reply.text);
        return took;
    };
    auto reference = [&](int row) {
        const auto started = Steady::now();
        if (row == 0) {
            const std::string token = bare.token();
            if (bare.call(origin + "/api/account/profile", token) != 200)
                die("the bare profile call was refused");
            if (bare.token() != token) die("the token changed");
        } else if (row == 1) {
            if (bare.call(origin + "/api/hosted/status", bare.token()) != 200)
                die("the bare usage call was refused");
        } else {
            if (bare.call(origin + "/api/config/me?platform=linux&appVersion=0.3.0", bare.token()) != 200)
                die("the bare settings call was refused");
            std::ofstream(temporary, std::ios::binary | std::ios::trunc) << R"({"features":{"hosted":true}})";
            fs::rename(temporary, config);
        }
        return seconds_since(started);
    };
    // Warm both sides (connections, TLS sessions, the keyring), then alternate call by call; the first
    // pass as run, the second with the memory of recent reads off.
    auto pass = [&](Row* three) {
        for (int row = 0; row < 3; ++row) {
            ours(kCommands[row]);
            reference(row);
        }
        for (int i = 0; i < calls; ++i)
            for (int row = 0; row < 3; ++row) {
                three[row].ours.push_back(ours(kCommands[row]));
                three[row].bare.push_back(reference(row));
            }
    };
    pass(rows);
    keychain::recent_secrets().set_lifetime(std::chrono::seconds(0));
    pass(rows + 3);
    keychain::recent_secrets().set_lifetime(keychain::kRecentLifetime);

    bool within = true;
    std::printf("%-34s %10s %10s %7s %10s %10s %7s\n", "command", "median ms", "bare ms", "ratio", "p99 ms",
                "bare ms", "ratio");
    for (const auto& row : rows) {
        const double m = bench::percentile(row.ours, 0.5), mb = bench::percentile(row.bare, 0.5);
        const double p = bench::percentile(row.ours, 0.99), pb = bench::percentile(row.bare, 0.99);
        std::printf("%-34s %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f\n", row.name, m * 1e3, mb * 1e3, m / mb,
                    p * 1e3, pb * 1e3, p / pb);
        within = within && m / mb <= kMaxRatio && p / pb <= kMaxRatio;
    }
    std::printf("target %.1fx: %s\n", kMaxRatio, within ? "met" : "missed");
    return 0;
}
