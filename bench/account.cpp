// The account commands on the headless core against the account website fake over loopback HTTPS (the
// test CA, connections kept alive), each beside a bare loop doing the same work in one run: one libcurl
// easy handle, the same credential-store reads through libsecret, and for the settings the same write
// and rename of "config.json".
//
// Target: median and p99 of every row at most 1.2x the bare loop's.
//
//   tests/support/with-keyring.sh bench_account [CALLS]     (default 500 calls of each)
#include <curl/curl.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "keychain/keychain.h"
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

const SecretSchema* schema() {
    static const SecretSchema s = {"com.velmoran.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The reference: what each command must do at the least, done directly.
class Bare {
public:
    Bare(const account::Website& website, std::string service)
        : service_(std::move(service)), curl_(curl_easy_init()) {
        const std::string connect = std::string(testing::AccountSite::kHost) +
                                    ":443:127.0.0.1:" + std::to_string(website.pins.at(0).connect_port);
        connect_to_ = curl_slist_append(nullptr, connect.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_to_);
        curl_blob ca{const_cast<char*>(website.extra_ca_pem.data()), website.extra_ca_pem.size(),
                     CURL_BLOB_COPY};
        curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
        // The body is received and dropped: our side reads it too.
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Velmoran/0.3.0");
    }
    ~Bare() {
        curl_slist_free_all(connect_to_);
        curl_easy_cleanup(curl_);
    }

    std::string token() {
        gsize length = 0;
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                               "account", "account:device_token", nullptr);
        if (error) die(error->message);
        std::string out(secret_value_get(value, &length), length);
        secret_value_unref(value);
        return out;
    }

    long get(const std::string& url, const std::string& token) {
        const std::string auth = "Authorization: Bearer " + token;
        curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        const CURLcode code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        if (code != CURLE_OK) die(curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    std::string service_;
    CURL* curl_;
    curl_slist* connect_to_ = nullptr;
};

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

    Bare bare(website, service);
    const std::string origin = site->origin();
    const fs::path config = app.app().paths().data_dir / "config.json";
    const fs::path temporary = app.app().paths().data_dir / "config.json.tmp";

    Row rows[] = {
        {"account_get_status", {}, {}}, {"account_hosted_status", {}, {}}, {"account_config", {}, {}}};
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
            bare.get(origin + "/api/account/profile", token);
            if (bare.token() != token) die("the token changed");
        } else if (row == 1) {
            bare.get(origin + "/api/hosted/status", bare.token());
        } else {
            bare.get(origin + "/api/config/me?platform=linux&appVersion=0.3.0", bare.token());
            std::ofstream(temporary, std::ios::binary | std::ios::trunc) << R"({"features":{"hosted":true}})";
            fs::rename(temporary, config);
        }
        return seconds_since(started);
    };
    // Warm both sides (connections, TLS sessions, the keyring), then alternate call by call.
    for (int row = 0; row < 3; ++row) {
        ours(rows[row].name);
        reference(row);
    }
    for (int i = 0; i < calls; ++i)
        for (int row = 0; row < 3; ++row) {
            rows[row].ours.push_back(ours(rows[row].name));
            rows[row].bare.push_back(reference(row));
        }

    bool within = true;
    std::printf("%-24s %10s %10s %7s %10s %10s %7s\n", "command", "median ms", "bare ms", "ratio", "p99 ms",
                "bare ms", "ratio");
    for (const auto& row : rows) {
        const double m = bench::percentile(row.ours, 0.5), mb = bench::percentile(row.bare, 0.5);
        const double p = bench::percentile(row.ours, 0.99), pb = bench::percentile(row.bare, 0.99);
        std::printf("%-24s %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f\n", row.name, m * 1e3, mb * 1e3, m / mb,
                    p * 1e3, pb * 1e3, p / pb);
        within = within && m / mb <= kMaxRatio && p / pb <= kMaxRatio;
    }
    std::printf("target %.1fx: %s\n", kMaxRatio, within ? "met" : "missed");
    return 0;
}
