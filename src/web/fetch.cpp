#include "web/fetch.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "base/ascii_case.h"
#include "framework/runtime.h"
#include "keychain/keychain.h"
#include "relay/wake.h"
#include "web/encoding.h"
#include "web/failure_text.h"

namespace velmoran::web {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Caller headers that would let a page pose as the user or steer where the request goes; compared as
// whole names without regard to ASCII case, so "x-host" and "cookie2" pass.
constexpr std::array<std::string_view, 4> kDroppedHeaders = {"host", "cookie", "authorization",
                                                             "proxy-authorization"};

bool dropped(std::string_view name) {
    return std::any_of(kDroppedHeaders.begin(), kDroppedHeaders.end(),
                       [&](std::string_view d) { return ascii::equal_ignoring_case(name, d); });
}

// Bytes 32 to 126 and tab: what a header value may hold to be used at all.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

std::string open_subject(const url::Url& address) {
    if (address.hostname().empty()) return "Couldn't open the site";
    return "Couldn't open " + std::string(address.hostname());
}

http::Failure timed_out() {
    http::Failure failure;
    failure.timed_out = true;
    failure.detail = "the time for the fetch ran out";
    return failure;
}

// One fetch's working state. The search server and the token are read once, at the start.
struct Fetch {
    WebFetch* owner = nullptr;
    std::optional<url::Url> server;
    std::optional<std::string> token;
    url::Origin start;
    url::Url current;
    Clock::time_point deadline;
    // The sentence that ended the fetch inside a redirect, where the client only sees a failure.
    std::optional<std::string> verdict;
};

// The search server's token goes only to the server itself, and only while the fetch stays on the
// origin it started at. The scheme is compared too: a token meant for https://s.example/ must not go
// in the clear to http://s.example:443/.
bool sends_token(const Fetch& fetch, const url::Url& address) {
    if (!fetch.token || !fetch.server) return false;
    const url::Url& server = *fetch.server;
    return address.hostname() == server.hostname() && address.port_or_default() == server.port_or_default() &&
           address.scheme() == server.scheme() && address.origin().same_as(fetch.start);
}

std::vector<http::Header> token_header(const Fetch& fetch, const url::Url& address) {
    if (!sends_token(fetch, address)) return {};
    return {http::Header{"Authorization", "Bearer " + *fetch.token, true}};
}

// The time left until the deadline, at least 1 ms; none once it has passed.
std::optional<http::Millis> time_left(const Fetch& fetch) {
    const auto now = Clock::now();
    if (now >= fetch.deadline) return std::nullopt;
    return std::max(std::chrono::ceil<http::Millis>(fetch.deadline - now), http::Millis(1));
}

// The address check for one hop: the pins that send the request to the address that was vetted (none
// for a numeric host, which stands for itself, and for the search server, which is not looked up
// here), or the sentence that ends the fetch. The lookup counts against the fetch's time.
asio::awaitable<tl::expected<std::vector<http::HostPin>, std::string>> vet(Fetch& fetch,
                                                                           const url::Url& address) {
    auto vetted =
        co_await resolve_public(address, fetch.server ? &*fetch.server : nullptr, *fetch.owner->resolver);
    if (!vetted) co_return tl::unexpected(vetted.error().text());
    if (!time_left(fetch)) co_return tl::unexpected(network_error_text(open_subject(address), timed_out()));
    std::vector<http::HostPin> pins;
    if (*vetted && address.host_kind() == url::HostKind::Domain)
        pins.push_back({std::string(address.hostname()), (*vetted)->port, (*vetted)->ip.text(), 0});
    co_return pins;
}

http::Failure ended_by_verdict() {
    http::Failure failure;
    failure.kind = http::FailureKind::Redirect;
    failure.detail = "the redirect was refused";
    return failure;
}

// The redirect step the client asks with every 3xx answer that has a Location.
asio::awaitable<http::Outcome<std::optional<http::NextHop>>> next_hop(Fetch* fetch, std::string location,
                                                                      int followed) {
    if (!visible_ascii(location)) co_return std::optional<http::NextHop>{};
    if (followed >= kMaxRedirects) {
        fetch->verdict = "Too many redirects";
        co_return tl::unexpected(ended_by_verdict());
    }
    auto next = url::parse(location, &fetch->current);
    if (!next) {
        fetch->verdict = "Bad redirect";
        co_return tl::unexpected(ended_by_verdict());
    }
    fetch->current = std::move(*next);
    auto pins = co_await vet(*fetch, fetch->current);
    if (!pins) {
        fetch->verdict = std::move(pins.error());
        co_return tl::unexpected(ended_by_verdict());
    }
    http::NextHop hop;
    hop.url = fetch->current.href();
    hop.pins = std::move(*pins);
    hop.headers = token_header(*fetch, fetch->current);
    hop.total = time_left(*fetch).value_or(http::Millis(1));
    co_return std::optional<http::NextHop>(std::move(hop));
}

// Made outside any coroutine: g++ 12 can destroy a lambda's captured object twice inside one.
void hook_waker(ByteStream& body, const std::shared_ptr<Wake>& wake) {
    body.set_waker([wake] { wake->raise(); });
}

struct Kept {
    std::string bytes;
    bool truncated = false;
};

// Reads the body up to `limit` bytes: whole chunks while they fit, then what fits of the one that
// passes the limit, and the rest is never read.
asio::awaitable<tl::expected<Kept, std::string>> read_body(http::Transfer& transfer, std::uint64_t limit) {
    ByteStream& body = transfer.body();
    // Shared with the waker, which the transfer may still call for a moment after it is unhooked.
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
    hook_waker(body, wake);
    // Closed first, so that the transfer pushes (and wakes) nothing more once this read is over.
    struct Unhook {
        ByteStream& body;
        ~Unhook() {
            body.close();
            body.set_waker(nullptr);
        }
    } unhook{body};

    Kept kept;
    if (auto length = transfer.head().header("content-length")) {
        std::uint64_t expected = 0;
        for (char c : *length) {
            if (c < '0' || c > '9' || expected > kMaxBytesCap) break;
            expected = expected * 10 + static_cast<unsigned>(c - '0');
        }
        kept.bytes.reserve(static_cast<std::size_t>(std::min(expected, limit)));
    }
    for (;;) {
        auto item = body.try_pop();
        if (!item) {
            co_await wake->wait();
            continue;
        }
        if (auto* chunk = std::get_if<ByteChunk>(&*item)) {
            const std::size_t room = static_cast<std::size_t>(limit - kept.bytes.size());
            if (chunk->bytes.size() <= room) {
                kept.bytes.append(chunk->bytes);
                body.recycle(std::move(chunk->bytes));
                continue;
            }
            kept.bytes.append(chunk->bytes, 0, room);
            kept.truncated = true;
            transfer.cancel();
            co_return kept;
        }
        if (std::holds_alternative<StreamError>(*item))
            co_return tl::unexpected(body_error_text("The page stopped loading", transfer));
        co_return kept;
    }
}

}  // namespace

Result<std::shared_ptr<WebFetch>> make_web_fetch(framework::Runtime& runtime, std::string service,
                                                 std::shared_ptr<Resolver> resolver,
                                                 http::ClientOptions client) {
    // A proxy would connect by the name, past the pins, to wherever its own lookup leads.
    client.use_system_proxy = false;
    auto made = http::Client::create(std::move(client));
    if (!made) return fail(std::move(made.error()));
    auto fetch = std::make_shared<WebFetch>();
    fetch->client = std::move(*made);
    fetch->resolver = resolver ? std::move(resolver) : system_resolver(runtime);
    fetch->runtime = &runtime;
    fetch->service = std::move(service);
    return fetch;
}

asio::awaitable<Result<FetchResult>> net_fetch(WebConfig& config, WebFetch& owner, std::string url,
                                               std::optional<FetchOptions> options) {
    Fetch fetch;
    fetch.owner = &owner;
    fetch.server = settings_snapshot(config);
    auto parsed = url::parse(url);
    if (!parsed) co_return fail("Not a web address: " + url);
    fetch.current = std::move(*parsed);
    fetch.start = fetch.current.origin();

    const FetchOptions given = options.value_or(FetchOptions{});
    const std::uint64_t limit =
        given.maxBytes ? std::min<std::uint64_t>(given.maxBytes->value, kMaxBytesCap) : kDefaultMaxBytes;
    const std::uint64_t timeout =
        given.timeoutMs ? std::min(*given.timeoutMs, kTimeoutCapMs) : kDefaultTimeoutMs;
    fetch.deadline = Clock::now() + std::chrono::milliseconds(timeout);

    // A server reached in the clear on a public host never gets the token, so it is not even read.
    if (fetch.server && (fetch.server->scheme() == "https" || is_local_host_name(fetch.server->hostname()))) {
        // A pointer: a lambda made in a coroutine must not own what it captures.
        const std::string* service = &owner.service;
        auto read = co_await owner.runtime->blocking(
            [service] { return keychain::read_secret(*service, kTokenEntry); });
        if (read) fetch.token = std::move(*read);
    }

    auto pins = co_await vet(fetch, fetch.current);
    if (!pins) co_return fail(std::move(pins.error()));

    http::Request request;
    request.url = fetch.current.href();
    request.pins = std::move(*pins);
    request.headers.push_back({"Accept", std::string(kAccept)});
    if (given.headers)
        for (const auto& [name, value] : *given.headers)
            if (!dropped(name)) request.headers.push_back({name, value});
    for (auto& header : token_header(fetch, fetch.current))
        request.headers.push_back(std::move(header));
    request.limits.total = time_left(fetch).value_or(http::Millis(1));

    http::RedirectPolicy policy;
    Fetch* state = &fetch;
    policy.step = [state](const http::Head& head, const std::string&, int followed) {
        return next_hop(state, std::string(head.header("location").value_or("")), followed);
    };
    auto opened = co_await owner.client->open(std::move(request), std::move(policy));
    if (!opened) {
        if (fetch.verdict) co_return fail(std::move(*fetch.verdict));
        co_return fail(network_error_text(open_subject(fetch.current), opened.error()));
    }
    http::Transfer& transfer = **opened;

    FetchResult result;
    result.url = fetch.current.href();
    result.status = static_cast<std::uint16_t>(transfer.head().status);
    if (auto type = transfer.head().header("content-type"); type && visible_ascii(*type))
        result.contentType = std::string(*type);
    auto kept = co_await read_body(transfer, limit);
    if (!kept) co_return fail(std::move(kept.error()));
    result.truncated = kept->truncated;
    result.text = decode_body(std::move(kept->bytes), result.contentType);
    co_return result;
}

}  // namespace velmoran::web
