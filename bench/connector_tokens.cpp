// The token step, each row beside a floor in the same run:
//   fresh    connectors::refresh_tokens on a sign-in that is not due, beside one bare
//            secret_password_lookup_binary_sync on the same daemon
//   renewal  a forced step that renews through the scripted token endpoint and saves, beside a libcurl
//            easy POST of the same form on a fresh handle plus one bare lookup and one bare store
// Rounds alternate between the two sides so a shared machine loads both alike; each side keeps its best
// round. Targets: fresh at most 1.1x, renewal at most 1.3x.
//
// Needs a Secret Service: run it as   tests/support/with-keyring.sh build/bench/bench_connector_tokens
#include <curl/curl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "connectors/refresh.h"
#include "connectors/storage.h"
#include "connectors/token_request.h"
#include "framework/runtime.h"
#include "secret_schema.h"
#include "support/peer.h"

namespace {

using namespace velmoran;
using Steady = std::chrono::steady_clock;

// The seeded sign-ins, the token step's context and the bare calls all use this one service name,
// so both sides of a row go to the same entries in the credential store.
constexpr const char* kService = VELMORAN_APP_ID ".test";
constexpr int kRounds = 7;
constexpr int kFreshCalls = 100;
constexpr int kRenewCalls = 30;
// The peer serves this text as its token reply, and bare_post compares what it receives with it
// byte for byte, so the two must stay the same string.
const std::string kAnswer = R"({"access_token":"a-new","refresh_token":"r-new","expires_in":3600})";

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Both times are milliseconds per call from the side's best round. The target is the highest
// accepted ratio; it is only printed and doesn't change the exit status.
struct Row {
    std::string name;
    double ours_ms, floor_ms;
    double target;
};

// The two sides are called differently: `ours` gets the count and runs the whole batch itself,
// while `bare` is called once per step. Whatever `ours` spends on starting its batch is therefore
// spread over the calls: a round of 100 calls that takes 250 ms counts as 2.5 ms each.
template <class Ours, class Bare>
Row compare(std::string name, int calls, double target, Ours&& ours, Bare&& bare) {
    // Larger than any real time, so the first round always replaces it.
    double best_ours = 1e300, best_bare = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Steady::now();
        ours(calls);
        best_ours = std::min(best_ours, ms_since(start) / calls);
        start = Steady::now();
        for (int i = 0; i < calls; ++i) bare();
        best_bare = std::min(best_bare, ms_since(start) / calls);
    }
    return {std::move(name), best_ours, best_bare, target};
}

// A missing entry throws as an error does, because a floor that finds nothing would time less work
// than the step it stands beside.
std::string bare_lookup(const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(bench::secret_schema(), nullptr, &error, "service",
                                                            kService, "account", account.c_str(), nullptr);
    if (error) {
        // The message belongs to the GError, so it is copied before that is freed.
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("lookup: " + text);
    }
    if (!value) throw std::runtime_error("lookup: no entry");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the value, so they are copied, by length, before the reference is
    // dropped.
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
}

void bare_store(const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    secret_password_store_binary_sync(bench::secret_schema(), SECRET_COLLECTION_DEFAULT, account.c_str(), value,
                                      nullptr, &error, "service", kService, "account", account.c_str(), nullptr);
    // Released before the error check, so the throwing path frees it too.
    secret_value_unref(value);
    if (error) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("store: " + text);
    }
}

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One POST of the form on a handle of its own, as the step builds a client per request.
void bare_post(const std::string& url, const std::string& form) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Setting the fields also makes the request a POST. libcurl keeps only the pointer to them, as
    // it does for the header list, so both must live until the transfer has ended.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velmoran/" VELMORAN_VERSION);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    // Checked after the list and the handle are freed, so a failure leaves neither behind.
    if (code != CURLE_OK || body != kAnswer) throw std::runtime_error("bare POST failed");
}

}  // namespace

int main() {
    try {
        // libcurl takes proxies from these variables, and one set on the machine would put itself
        // between the bench and the peer. They are cleared before the peer and the runtime start,
        // since changing the environment is not thread-safe.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"})
            unsetenv(name);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto peer = testing::Peer::start(
            R"({"routes":[{"method":"POST","path":"/token","answers":[{"status":200,"headers":[["Content-Type","application/json"]],"body":)" +
            fmt::format("\"{}\"", [] {
                std::string escaped;
                // The reply sits inside a JSON string of the peer's script, so {"access_token" has
                // to become {\"access_token\". Escaping quotes is enough as long as kAnswer holds
                // no backslash or control character.
                for (char c : kAnswer) {
                    if (c == '"') escaped += '\\';
                    escaped += c;
                }
                return escaped;
            }()) + "}]}]}");
        framework::Runtime runtime;
        connectors::Connectors state;
        connectors::TokenContext context;
        // The context only points to the state and the runtime, so both must outlive every step.
        context.connectors = &state;
        context.runtime = &runtime;
        context.service = kService;

        connectors::Tokens fresh;
        fresh.access = "a-old";
        fresh.refresh = "r-old";
        // Far enough ahead that the unforced step finds nothing due; the renewal row gets past it
        // with `force`.
        fresh.expires_at = std::int64_t{4'000'000'000};
        fresh.oauth = connectors::Refresh{peer->url("/token"), "bench-client", std::nullopt, "https://mcp.example/mcp"};
        if (!connectors::save_tokens(kService, "c-bench", "fresh", fresh)) throw std::runtime_error("seed failed");
        // A second account, so the saves of the renewal row don't touch the entry the fresh row
        // reads.
        if (!connectors::save_tokens(kService, "c-bench", "renew", fresh)) throw std::runtime_error("seed failed");
        const connectors::Transport transport = connectors::HttpTransport{"Bench", "https://mcp.example/mcp"};
        const std::string account_fresh = connectors::secret_account("c-bench", "fresh");
        const std::string account_renew = connectors::secret_account("c-bench", "renew");
        // Built once, outside the timed part, so the floor pays for sending the form but not for
        // making it.
        const std::string form = custom_connectors::token_form(
            {{"grant_type", "refresh_token"}, {"refresh_token", "r-old"}}, *fresh.oauth);
        const std::string stored_text = connectors::to_json(fresh);

        // `calls` steps one after another in one task on the runtime, as a caller's task takes them.
        auto steps = [&](std::string account, bool force, int calls) {
            // The coroutine reaches its captures through this closure, which therefore has to stay
            // alive until the task ends; the blocking get() below ensures that.
            auto run = [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < calls; ++i) {
                    auto done = co_await connectors::refresh_tokens(context, transport, "c-bench", account, force);
                    // The exception travels through the future to get(), and from there to the
                    // handler in main.
                    if (!done) throw std::runtime_error(done.error().message);
                }
            };
            boost::asio::co_spawn(runtime.executor(), run(), boost::asio::use_future).get();
        };

        Row rows[] = {
            compare("fresh token step", kFreshCalls, 1.1, [&](int calls) { steps("fresh", false, calls); },
                    [&] { bare_lookup(account_fresh); }),
            compare("renewal", kRenewCalls, 1.3, [&](int calls) { steps("renew", true, calls); },
                    [&] {
                        // The same order as a renewal: read the stored tokens, ask the endpoint,
                        // save. The store writes the seeded tokens' text, not the reply's.
                        bare_lookup(account_renew);
                        bare_post(peer->url("/token"), form);
                        bare_store(account_renew, stored_text);
                    }),
        };
        std::printf("%-22s %14s %14s %8s  target\n", "row", "ours ms", "floor ms", "ratio");
        for (const Row& row : rows)
            std::printf("%-22s %14.4f %14.4f %8.3f  <=%.1fx\n", row.name.c_str(), row.ours_ms, row.floor_ms,
                        row.ours_ms / row.floor_ms, row.target);
        // The runtime stops first, because libcurl's global cleanup must not run while another
        // thread may still be using the library.
        runtime.stop();
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_connector_tokens: %s\n", e.what());
        return 1;
    }
}
