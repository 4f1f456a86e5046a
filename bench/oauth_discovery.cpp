// connector_probe of a protected server whose discovery takes all seven requests (the challenge names a
// metadata address that fails, both documents are found at their third address, and the authorization
// server has a path), through the command handler, beside a floor in the same run: a libcurl easy loop
// on one reused handle making the same eight requests in the same order to the same scripted peer (the
// probe's refused initialize, then discovery's initialize and six GETs). Run twice: with the peer adding
// 20 ms before each answer's head, and without. Rounds alternate between the two sides so a shared
// machine loads both alike; each side keeps its best round. Targets: at most 1.05x with the delay, 1.3x
// without.
//
//   build/bench/bench_oauth_discovery
//
// BENCH_TRACE=1 first runs kTraceProbes probes of each side back to back and prints, from the peer's
// clock, the median time before each request (the first: since the call began), from the last request
// to the call's return, the connections used, and this process's CPU per probe. BENCH_LONG=1 runs only
// the row without delay, for kLongRounds rounds: a steadier best round on a loaded machine, and time
// enough for a profiler.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_core.h"
#include "http/free_port.h"
#include "stats.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace {

using namespace velmoran;

constexpr int kRounds = 7;
constexpr int kLongRounds = 400;
constexpr int kProbes = 5;
constexpr int kTraceProbes = 200;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"Velmoran","version":"0.3.0"}}})";

std::int64_t mono_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string answer(int status, std::string_view body, int delay_ms, std::string_view headers = "[]") {
    std::string out = R"({"status":)" + std::to_string(status) + R"(,"headers":)" + std::string(headers) +
                      R"(,"delay_head_ms":)" + std::to_string(delay_ms) + R"(,"body":")";
    for (char c : body) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"}";
}

std::string route(std::string_view method, std::string_view path, const std::string& answer) {
    return R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) + R"(","answers":[)" +
           answer + "]}";
}

// The peer and the order of its eight requests.
struct Server {
    std::unique_ptr<testing::Peer> peer;
    std::string origin;
    std::vector<std::pair<std::string, std::string>> requests;  // method, path
};

Server start_server(int delay_ms) {
    auto port = local_api::free_port();
    if (!port) throw std::runtime_error(port.error().message);
    Server s;
    s.origin = "http://127.0.0.1:" + std::to_string(*port);
    const std::string metadata = R"({"issuer":")" + s.origin + R"(/tenant","authorization_endpoint":")" +
                                 s.origin + R"(/authorize","token_endpoint":")" + s.origin +
                                 R"(/token","registration_endpoint":")" + s.origin +
                                 R"(/register","code_challenge_methods_supported":["S256"]})";
    const std::vector<std::string> routes{
        route("POST", "/mcp",
              answer(401, "", delay_ms, R"([["WWW-Authenticate","Bearer resource_metadata=\"/named\""]])")),
        route("GET", "/named", answer(404, "", delay_ms)),
        route("GET", "/.well-known/oauth-protected-resource/mcp", answer(404, "", delay_ms)),
        route("GET", "/.well-known/oauth-protected-resource",
              answer(200,
                     R"({"resource":")" + s.origin + R"(/mcp","authorization_servers":[")" + s.origin +
                         R"(/tenant"]})",
                     delay_ms)),
        route("GET", "/.well-known/oauth-authorization-server/tenant", answer(404, "", delay_ms)),
        route("GET", "/.well-known/openid-configuration/tenant", answer(404, "", delay_ms)),
        route("GET", "/tenant/.well-known/openid-configuration", answer(200, metadata, delay_ms)),
    };
    std::string list;
    for (const auto& r : routes)
        list += (list.empty() ? "" : ",") + r;
    testing::PeerOptions options;
    options.port = *port;
    s.peer = testing::Peer::start(R"({"routes":[)" + list + "]}", options);
    s.requests = {{"POST", "/mcp"},
                  {"POST", "/mcp"},
                  {"GET", "/named"},
                  {"GET", "/.well-known/oauth-protected-resource/mcp"},
                  {"GET", "/.well-known/oauth-protected-resource"},
                  {"GET", "/.well-known/oauth-authorization-server/tenant"},
                  {"GET", "/.well-known/openid-configuration/tenant"},
                  {"GET", "/tenant/.well-known/openid-configuration"}};
    return s;
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The floor: the same requests on one reused easy handle, each answer read whole.
void curl_probe(CURL* curl, const Server& s) {
    for (const auto& [method, path] : s.requests) {
        std::string body;
        curl_slist* headers = nullptr;
        curl_easy_setopt(curl, CURLOPT_URL, (s.origin + path).c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (method == "POST") {
            headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kInitialize.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kInitialize.size()));
        } else {
            headers = curl_slist_append(headers, "Accept: application/json");
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
    }
}

// Where a probe's time goes, as the peer saw it: `probe` run kTraceProbes times back to back (the
// peer's log is read only afterwards, so reading it delays no probe). Gives the median gap before each
// request, then the median from the last request to the return, then CPU microseconds per probe.
template <class Probe>
std::vector<double> gaps(const Server& s, Probe&& probe, std::set<std::uint64_t>& connections) {
    const std::size_t n = s.requests.size();
    const std::size_t before = s.peer->requests().size();
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const double cpu_before = bench::cpu_seconds();
    for (int i = 0; i < kTraceProbes; ++i) {
        const std::int64_t start = mono_ns();
        probe();
        calls.emplace_back(start, mono_ns());
    }
    const double cpu = bench::cpu_seconds() - cpu_before;
    const auto all = s.peer->requests();
    if (all.size() != before + kTraceProbes * n) throw std::runtime_error("a traced probe's requests differ");
    std::vector<std::vector<double>> each(n + 1);
    for (int i = 0; i < kTraceProbes; ++i) {
        const std::size_t first = before + i * n;
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t from = k ? all[first + k - 1].mono_ns : calls[i].first;
            each[k].push_back((all[first + k].mono_ns - from) / 1e3);
            connections.insert(all[first + k].connection);
        }
        each[n].push_back((calls[i].second - all[first + n - 1].mono_ns) / 1e3);
    }
    std::vector<double> out;
    for (auto& values : each)
        out.push_back(bench::percentile(std::move(values), 0.5));
    out.push_back(cpu * 1e6 / kTraceProbes);
    return out;
}

void trace(bench::HeadlessCore& core, const std::string& payload, CURL* curl, const Server& s) {
    std::set<std::uint64_t> ours_connections, floor_connections;
    const auto ours = gaps(
        s, [&] { core.call_awaited("connector_probe", payload); }, ours_connections);
    const auto floor = gaps(
        s, [&] { curl_probe(curl, s); }, floor_connections);
    std::printf("  median us before each request (the first: since the call)   ours    floor\n");
    const std::size_t n = s.requests.size();
    for (std::size_t k = 0; k < n; ++k)
        std::printf("    %-4s %-52s %8.1f %8.1f\n", s.requests[k].first.c_str(), s.requests[k].second.c_str(),
                    ours[k], floor[k]);
    std::printf("    %-57s %8.1f %8.1f\n", "from the last request to the call's return", ours[n], floor[n]);
    std::printf("    %-57s %8.1f %8.1f\n", "CPU us of this process per probe", ours[n + 1], floor[n + 1]);
    std::printf("    %-57s %8zu %8zu\n", "connections", ours_connections.size(), floor_connections.size());
}

void run(int delay_ms, double target) {
    Server s = start_server(delay_ms);
    testing::TempDir data;
    bench::HeadlessCore core(data.path());
    const std::string payload = R"({"url":")" + s.origin + R"(/mcp"})";
    const std::string expected = R"({"url":")" + s.origin + R"(/mcp","needs":"signIn","tools":[]})";
    if (core.call_awaited("connector_probe", payload) != expected)
        throw std::runtime_error("the probe did not find the sign-in");
    const std::size_t per_probe = s.peer->requests().size();
    if (per_probe != s.requests.size())
        throw std::runtime_error("the probe made " + std::to_string(per_probe) + " requests");

    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (std::getenv("BENCH_TRACE")) trace(core, payload, curl, s);
    const int rounds = std::getenv("BENCH_LONG") ? kLongRounds : kRounds;
    const bench::BestRounds best = bench::best_rounds(
        rounds, kProbes, [&] { core.call_awaited("connector_probe", payload); },
        [&] { curl_probe(curl, s); });
    curl_easy_cleanup(curl);
    std::printf("%-34s %14.3f %14.3f %8.3f  <=%.2fx\n",
                delay_ms ? "probe, 8 requests, 20 ms each" : "probe, 8 requests, no delay", best.ours,
                best.floor, best.ours / best.floor, target);
}

}  // namespace

int main() {
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::printf("%-34s %14s %14s %8s  %s\n", "", "ours ms/probe", "floor ms/probe", "ratio", "target");
        if (!std::getenv("BENCH_LONG")) run(20, 1.05);
        run(0, 1.3);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_oauth_discovery: %s\n", e.what());
        return 1;
    }
}
