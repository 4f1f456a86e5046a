// fetch.h: the assistant's web fetch. One GET that reaches only the public internet (or the user's own
// search server), every redirect vetted again and connected to the very address that was vetted, with
// a byte and a time limit, and the body decoded by its declared or sniffed character set.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "http/client.h"
#include "json/record.h"
#include "web/address.h"
#include "web/settings.h"

namespace velmoran::framework {
class Runtime;
}

namespace velmoran::web {

inline constexpr std::uint64_t kDefaultMaxBytes = 2u << 20;
inline constexpr std::uint64_t kMaxBytesCap = 8u << 20;
inline constexpr std::uint64_t kDefaultTimeoutMs = 10'000;
inline constexpr std::uint64_t kTimeoutCapMs = 60'000;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kAccept = "text/html,application/json,text/plain;q=0.9,*/*;q=0.5";

struct FetchOptions {
    std::optional<std::uint64_t> timeoutMs;
    std::optional<json::usize> maxBytes;
    std::optional<std::unordered_map<std::string, std::string>> headers;
};

struct FetchResult {
    std::string url;
    std::uint16_t status = 0;
    std::string contentType;
    std::string text;
    bool truncated = false;
};

// What every fetch runs on: a client of its own that follows nothing by itself and never goes through
// a proxy (a proxy would look the name up again and connect where it likes), the resolver of the
// address check, and the credential store's service name (the app identifier).
struct WebFetch {
    std::shared_ptr<http::Client> client;
    std::shared_ptr<Resolver> resolver;
    framework::Runtime* runtime = nullptr;
    std::string service;
};

// The state the app manages; fails when the HTTP client can't be set up. `resolver` empty: the system's.
Result<std::shared_ptr<WebFetch>> make_web_fetch(framework::Runtime& runtime, std::string service,
                                                 std::shared_ptr<Resolver> resolver = nullptr,
                                                 http::ClientOptions client = {});

boost::asio::awaitable<Result<FetchResult>> net_fetch(WebConfig& config, WebFetch& fetch, std::string url,
                                                      std::optional<FetchOptions> options);

}  // namespace velmoran::web

template <>
struct velmoran::json::Describe<velmoran::web::FetchOptions> {
    using T = velmoran::web::FetchOptions;
    static constexpr auto record =
        json::record<T>("FetchOptions", json::optional("timeoutMs", &T::timeoutMs),
                        json::optional("maxBytes", &T::maxBytes), json::optional("headers", &T::headers));
};

template <>
struct velmoran::json::Describe<velmoran::web::FetchResult> {
    using T = velmoran::web::FetchResult;
    static constexpr auto record =
        json::record<T>("FetchResult", json::field("url", &T::url), json::field("status", &T::status),
                        json::field("contentType", &T::contentType), json::field("text", &T::text),
                        json::field("truncated", &T::truncated));
};
