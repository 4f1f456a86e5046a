// support.h: the model download tests' fixture: the scripted peer over TLS as Hugging Face and as a
// second host it redirects to, the test app pinned to it, and the "download-progress" events it heard.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/peer.h"
#include "support/test_app.h"

namespace velmoran::models::test {

namespace fs = std::filesystem;
using velmoran::runtime::test::read_file;
using velmoran::runtime::test::write_file;
using velmoran::testing::Peer;
using velmoran::testing::PeerOptions;
using velmoran::testing::TestApp;

inline constexpr std::string_view kHost = "huggingface.co";
inline constexpr std::string_view kOtherHost = "cdn-lfs.example";
inline constexpr std::string_view kPreviewPrefix = "https://raw.example/preview/";

// `n` bytes that differ from their neighbours, so a splice at the wrong offset shows.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + seed) % 251);
    return out;
}

inline std::string path_of(std::string_view name) {
    return fmt::format("/org/repo/resolve/main/{}", name);
}
inline std::string url_of(std::string_view name) {
    return fmt::format("https://{}{}", kHost, path_of(name));
}

// One scripted answer: `status`, its body and extra members (headers, stalls) as JSON text.
inline std::string answer(int status, std::string_view body, std::string_view extra = "") {
    return fmt::format(R"({{"status":{},"body_b64":"{}"{}{}}})", status, base64::encode(body),
                       extra.empty() ? "" : ",", extra);
}
inline std::string partial(std::string_view whole, std::size_t from, std::size_t claimed_from) {
    return answer(206, whole.substr(from),
                  fmt::format(R"("headers":[["Content-Range","bytes {}-{}/{}"]])", claimed_from,
                              claimed_from + (whole.size() - from) - 1, whole.size()));
}
inline std::string route(std::string_view path, const std::vector<std::string>& answers) {
    return fmt::format(R"({{"method":"GET","path":"{}","answers":[{}]}})", path, fmt::join(answers, ","));
}
inline std::string script(const std::vector<std::string>& routes) {
    return fmt::format(R"({{"routes":[{}]}})", fmt::join(routes, ","));
}

struct Fixture {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<TestApp> app;

    fs::path folder(std::string_view id = "m") { return app->app().paths().data_dir / "models" / id; }

    std::size_t seen = 0;  // events of earlier runs, which events() passes over

    // The "download-progress" payloads so far, since the last next_run().
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : app->capture().events())
            if (e.name == "download-progress") out.push_back(e.payload);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(seen, out.size())));
        return out;
    }
    // Starts a new run: what came so far is no longer looked at.
    void next_run() { seen += events().size(); }
    // Waits until an event holding `marker` arrived (the suite's limit bounds the wait) and returns all.
    std::vector<std::string> wait_for(std::string_view marker) {
        const auto limit = std::chrono::steady_clock::now() + velmoran::testing::kWaitLimit;
        for (;;) {
            auto all = events();
            for (const auto& e : all)
                if (e.find(marker) != std::string::npos) return all;
            if (std::chrono::steady_clock::now() > limit) return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits for the download's one final event and returns every event.
    std::vector<std::string> wait_end() {
        const auto limit = std::chrono::steady_clock::now() + velmoran::testing::kWaitLimit;
        for (;;) {
            auto all = events();
            for (const auto& e : all)
                for (std::string_view state : {"done", "paused", "failed", "cancelled"})
                    if (e.find(fmt::format(R"("state":"{}")", state)) != std::string::npos) return all;
            if (std::chrono::steady_clock::now() > limit) return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::size_t requests() const { return peer->requests().size(); }
};

// The peer with `routes`, answering as both hosts, and the app pinned to it with short waits.
// `tune` adjusts the runtime's options before the app starts.
inline Fixture start(const std::vector<std::string>& routes,
                     const std::function<void(runtime::Options&)>& tune = {}) {
    Fixture f;
    f.peer = Peer::start(
        script(routes), PeerOptions{.tls = true, .tls_hosts = {std::string(kHost), std::string(kOtherHost)}});
    auto options = std::make_shared<runtime::Options>();
    options->extra_ca_pem = f.peer->ca_pem();
    options->pins = {{std::string(kHost), 0, "127.0.0.1", f.peer->port()},
                     {std::string(kOtherHost), 0, "127.0.0.1", f.peer->port()}};
    options->preview_prefix = kPreviewPrefix;
    // A look at pause and cancel every 10 ms; a stall is tested with its own shortened limit.
    options->download_waits.piece = std::chrono::milliseconds(10);
    options->download_waits.stall = std::chrono::seconds(20);
    if (tune) tune(*options);
    TestApp::Options app_options;
    app_options.setup.runtime = std::move(options);
    f.app = std::make_unique<TestApp>(std::move(app_options));
    return f;
}

inline std::string progress(std::string_view state, std::uint64_t received, std::uint64_t total,
                            std::string_view id = "m") {
    return fmt::format(R"({{"modelId":"{}","state":"{}","receivedBytes":{},"totalBytes":{},"error":null}})",
                       id, state, received, total);
}
inline std::string failed(std::string_view sentence, std::uint64_t received, std::uint64_t total,
                          std::string_view id = "m") {
    return fmt::format(
        R"({{"modelId":"{}","state":"failed","receivedBytes":{},"totalBytes":{},"error":"{}"}})", id,
        received, total, sentence);
}

struct FileSpec {
    FileSpec(std::string name, std::uint64_t size, std::string sha256 = "", std::string url = "")
        : name(std::move(name)), size(size), sha256(std::move(sha256)), url(std::move(url)) {}

    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // empty: none
    std::string url;     // empty: url_of(name)
};

inline std::string request(const std::vector<FileSpec>& files, std::string_view id = "m",
                           std::string_view request_sha = "") {
    std::vector<std::string> items;
    for (const auto& f : files)
        items.push_back(fmt::format(R"({{"name":"{}","url":"{}","sizeBytes":{}{}}})", f.name,
                                    f.url.empty() ? url_of(f.name) : f.url, f.size,
                                    f.sha256.empty() ? "" : fmt::format(R"(,"sha256":"{}")", f.sha256)));
    return fmt::format(R"({{"request":{{"modelId":"{}","files":[{}]{}}}}})", id, fmt::join(items, ","),
                       request_sha.empty() ? "" : fmt::format(R"(,"sha256":"{}")", request_sha));
}

}  // namespace velmoran::models::test
