#include "http/client.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/once.h"
#include "base/thread_entry.h"
#include "base/utf8.h"
#include "http/driver.h"
#include "http/engine.h"
#include "http/parse.h"
#include "http/proxy.h"
#include "url/url.h"

namespace velmoran::http {

namespace asio = boost::asio;
using detail::iequals;
using detail::TransferState;

// ---------------------------------------------------------------------------------------------------
// Heads, answers, text

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool Head::redirect() const {
    switch (status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return header("location").has_value();
        default:
            return false;
    }
}

std::string Response::text() const {
    return decode_text(head.header("content-type").value_or(""), body);
}

Failure status_failure(const Head& head) {
    Failure failure;
    failure.kind = FailureKind::Status;
    failure.after_head = true;
    failure.status = head.status;
    failure.detail = fmt::format("the server answered with status {}", head.status);
    return failure;
}

namespace {

// ICU counts in int32_t; a text body beyond this is not text anyone reads, and is read as UTF-8.
constexpr std::size_t kMaxConvertedBytes = INT32_MAX / 4;

bool is_utf8_label(std::string_view charset) {
    return iequals(charset, "utf-8") || iequals(charset, "utf8") || iequals(charset, "unicode-1-1-utf-8");
}

// Bytes in `charset` as UTF-8, or nullopt when ICU has no converter by that name.
std::optional<std::string> convert_with_icu(const std::string& charset, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    std::vector<UChar> utf16(bytes.size() + 1);
    int32_t length = ucnv_toUChars(converter, utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        utf16.resize(static_cast<std::size_t>(length) + 1);
        ucnv_reset(converter);
        length = ucnv_toUChars(converter, utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                               static_cast<int32_t>(bytes.size()), &status);
    }
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    int32_t needed = 0;
    UErrorCode size_status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &needed, utf16.data(), length, 0xFFFD, nullptr, &size_status);
    out.resize(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), needed, &needed, utf16.data(), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return out;
}

}  // namespace

std::string decode_text(std::string_view content_type, std::string_view bytes) {
    if (bytes.empty()) return {};
    auto charset = detail::charset_of(content_type);
    if (!charset || is_utf8_label(*charset) || bytes.size() > kMaxConvertedBytes) return utf8::lossy(bytes);
    if (auto converted = convert_with_icu(*charset, bytes)) return std::move(*converted);
    return utf8::lossy(bytes);
}

bool is_credential_header(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kCredentials = {
        "authorization",
        "proxy-authorization",
        "cookie",
        "cookie2",
        "x-api-key",
        "x-goog-api-key",
        "api-key",
        "anthropic-api-key",
        "x-auth-token",
        "x-amz-security-token",
        "x-goog-user-project",
        "openai-organization",
    };
    for (std::string_view credential : kCredentials)
        if (iequals(name, credential)) return true;
    return false;
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Transfers handed to callers

class TransferHandle final : public Transfer {
public:
    TransferHandle(std::shared_ptr<TransferState> state, std::shared_ptr<const Client> client)
        : state_(std::move(state)), client_(std::move(client)) {}
    ~TransferHandle() override { state_->cancel(); }

    const Head& head() const override { return state_->head(); }
    ByteStream& body() override { return state_->body(); }
    std::optional<Failure> failure() const override { return state_->failure(); }
    void cancel() override { state_->cancel(); }

private:
    std::shared_ptr<TransferState> state_;
    // A transfer outlives the caller's last reference to its client: the driver stops with the client.
    std::shared_ptr<const Client> client_;
};

Failure build_failure(std::string detail) {
    Failure failure;
    failure.kind = FailureKind::Build;
    failure.detail = std::move(detail);
    return failure;
}

Failure timed_out_failure(std::string detail) {
    Failure failure;
    failure.timed_out = true;
    failure.curl_code = CURLE_OPERATION_TIMEDOUT;
    failure.detail = std::move(detail);
    return failure;
}

// Waits for the head (or, with `for_done`, the end) of a transfer on the awaiting coroutine's executor.
// A cancellation of the wait (asio's per-operation cancellation) cancels the transfer.
// Not a coroutine itself: g++ 12 loses a reference when a coroutine copies a shared_ptr parameter.
asio::awaitable<Outcome<void>> wait_for(std::shared_ptr<TransferState> state, bool for_done) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome<void>)>(
        [state, for_done](auto handler) {
            const PostOnce<decltype(handler)> complete(std::move(handler));
            auto slot = asio::get_associated_cancellation_slot(complete.handler());
            if (slot.is_connected()) {
                std::weak_ptr<TransferState> weak = state;
                slot.assign([weak, for_done](asio::cancellation_type) {
                    if (auto alive = weak.lock()) alive->cancel_waiting(for_done);
                });
            }
            if (for_done)
                state->when_done(complete);
            else
                state->when_head(complete);
        },
        asio::use_awaitable);
}

// The hop a stop signal must reach: the transfer of the current hop, or the next one before it starts.
class CurrentHop {
public:
    // False when the stop came first; the hop must not start then.
    bool start(std::shared_ptr<TransferState> state) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        state_ = std::move(state);
        return true;
    }
    void stop() {
        std::shared_ptr<TransferState> state;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            state = state_;
        }
        if (state) state->cancel();
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<TransferState> state_;
};

// One thread for proxy look-ups, which may read settings or run a PAC script and so never run on the
// driver thread or an async worker. Started on the first look-up.
class LookupThread {
public:
    ~LookupThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (!thread_.joinable())
                thread_ = std::thread([this] {
                    velmoran::threads::enter("http jobs");
                    work();
                });
        }
        wake_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool stopping_ = false;
};

std::string without_fragment(const url::Url& address) {
    std::string href = address.href();
    if (auto fragment = address.fragment()) href.resize(href.size() - fragment->size() - 1);
    return href;
}

// Where a redirect answer leads, when it is one we could follow at all: an http or https address.
std::optional<url::Url> redirect_target(const Head& head, const url::Url& current) {
    if (!head.redirect()) return std::nullopt;
    auto next = url::parse(*head.header("location"), &current);
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) return std::nullopt;
    return std::move(*next);
}

bool is_body_header(std::string_view name) {
    return iequals(name, "content-type") || iequals(name, "content-length") ||
           iequals(name, "content-encoding") || iequals(name, "transfer-encoding");
}

// The request of the next hop, as browsers and HTTP clients make it.
void rewrite_for_redirect(Request& request, int status, const url::Url& from, const url::Url& to) {
    const bool to_get = status == 303 ? request.method != "HEAD"
                                      : (status == 301 || status == 302) && request.method == "POST";
    if (to_get) {
        request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const Header& h) { return is_body_header(h.name); });
    }
    // A key or session meant for one origin must never reach another one, not even by a hop back.
    if (!from.origin().same_as(to.origin()))
        std::erase_if(request.headers,
                      [](const Header& h) { return h.sensitive || is_credential_header(h.name); });
    request.url = to.href();
}

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
public:
    ClientImpl(ClientOptions options, std::shared_ptr<detail::Driver> driver, bool owns_driver)
        : options_(std::move(options)), driver_(std::move(driver)), owns_driver_(owns_driver) {}
    // Every transfer of this client has ended or been cancelled by now: each holds its client.
    ~ClientImpl() override {
        if (owns_driver_) driver_->stop();
    }

    asio::awaitable<Outcome<std::shared_ptr<Transfer>>> open(Request request, RedirectPolicy policy,
                                                             std::optional<StopSignal> stop) override {
        return open_on(std::move(request), std::move(policy), std::move(stop), false);
    }

    asio::awaitable<Outcome<Response>> fetch(Request request, RedirectPolicy policy,
                                             std::optional<StopSignal> stop,
                                             std::size_t max_body_bytes) override {
        auto followed =
            co_await follow(std::move(request), std::move(policy), std::move(stop), true, max_body_bytes);
        if (!followed) co_return tl::unexpected(std::move(followed.error()));
        Response response;
        response.head = (*followed)->head();
        response.body = (*followed)->take_collected();
        co_return response;
    }

    Outcome<std::shared_ptr<Transfer>> open_blocking(Request request, RedirectPolicy policy,
                                                     std::optional<StopSignal> stop) override {
        // The same follower, on a private loop that runs on the calling thread until it is done.
        asio::io_context context;
        Outcome<std::shared_ptr<Transfer>> outcome = tl::unexpected(detail::cancelled_failure());
        // On the driver thread: the caller reads the body on this thread, with this loop gone.
        asio::co_spawn(context, open_on(std::move(request), std::move(policy), std::move(stop), true),
                       [&outcome](std::exception_ptr error, Outcome<std::shared_ptr<Transfer>> result) {
                           if (!error) outcome = std::move(result);
                       });
        context.run();
        return outcome;
    }

private:
    asio::awaitable<Outcome<std::shared_ptr<Transfer>>> open_on(Request request, RedirectPolicy policy,
                                                                std::optional<StopSignal> stop,
                                                                bool on_driver_thread) {
        auto followed = co_await follow(std::move(request), std::move(policy), std::move(stop), false, 0,
                                        on_driver_thread);
        if (!followed) co_return tl::unexpected(std::move(followed.error()));
        co_return std::make_shared<TransferHandle>(std::move(*followed), shared_from_this());
    }

    // Everything that can be refused before a byte is sent.
    Outcome<detail::TransferSetup> prepare(const Request& request, const url::Url& address) const {
        if (address.scheme() != "http" && address.scheme() != "https")
            return tl::unexpected(
                build_failure(fmt::format("the scheme {} is not http or https", address.scheme())));
        if (address.hostname().empty()) return tl::unexpected(build_failure("the address has no host"));
        if (!detail::is_token(request.method))
            return tl::unexpected(build_failure("the method is not a token"));
        for (const Header& header : request.headers) {
            // The name may be logged; the value never is.
            if (!detail::is_token(header.name))
                return tl::unexpected(build_failure("a header name is not a token"));
            if (!detail::is_safe_header_value(header.value))
                return tl::unexpected(
                    build_failure(fmt::format("the value of header {} holds a line break", header.name)));
        }
        if (detail::is_unresolvable_name(address.hostname())) {
            Failure failure;
            failure.connect_failure = true;
            failure.curl_code = CURLE_COULDNT_RESOLVE_HOST;
            failure.detail = "the host name is too long to resolve";
            return tl::unexpected(std::move(failure));
        }
        detail::TransferSetup setup;
        setup.method = request.method;
        setup.url = without_fragment(address);
        setup.headers = request.headers;
        setup.body = request.body;
        setup.pins = request.pins;
        setup.user_agent = options_.user_agent;
        setup.agent_headers_last = options_.agent_headers_last;
        setup.connect = request.limits.connect.value_or(options_.connect);
        setup.read_silence =
            request.limits.read_silence ? request.limits.read_silence : options_.read_silence;
        setup.max_buffered = std::max<std::size_t>(options_.max_buffered_bytes, 1);
        return setup;
    }

    asio::awaitable<detail::ProxyChoice> lookup_proxy(std::string address, std::string scheme) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(detail::ProxyChoice)>(
            [this, address = std::move(address), scheme = std::move(scheme)](auto handler) {
                const PostOnce<decltype(handler)> complete(std::move(handler));
                lookups_.submit(
                    [complete, address, scheme] { complete(detail::system_proxy(address, scheme)); });
            },
            asio::use_awaitable);
    }

    // Sends the request and follows redirects as `policy` allows; the state of the last hop once its head
    // arrived (and, when collecting, its whole body).
    asio::awaitable<Outcome<std::shared_ptr<TransferState>>> follow(Request request, RedirectPolicy policy,
                                                                    std::optional<StopSignal> stop,
                                                                    bool collect, std::size_t max_body,
                                                                    bool on_driver_thread = false) {
        auto self = shared_from_this();
        // Transfers awaited on the runtime's workers are made by the workers themselves.
        std::shared_ptr<detail::Engine> engine;
        if (!on_driver_thread) engine = detail::Engine::on(co_await asio::this_coro::executor, driver_);
        auto current = std::make_shared<CurrentHop>();
        StopSignal::Subscription subscription;
        if (stop) subscription = stop->on_stop([current] { current->stop(); });
        const auto started = std::chrono::steady_clock::now();
        const std::optional<Millis> total = request.limits.total ? request.limits.total : options_.total;
        std::optional<Millis> hop_total;
        std::size_t hop_headers = 0;  // the last headers of the request, added by the step for its hop

        for (int hops = 0;; ++hops) {
            auto address = url::parse(request.url);
            if (!address)
                co_return tl::unexpected(
                    build_failure("the address is not valid: " + address.error().message));
            auto setup = prepare(request, *address);
            if (!setup) co_return tl::unexpected(std::move(setup.error()));
            setup->collect = collect;
            setup->max_body = max_body;
            if (hop_total) {
                setup->total = *hop_total;
            } else if (total) {
                auto left =
                    *total - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
                if (left <= Millis(0))
                    co_return tl::unexpected(timed_out_failure("the time for the request ran out"));
                setup->total = left;
            }
            if (options_.use_system_proxy && !detail::is_loopback_host(address->hostname())) {
                std::string scheme(address->scheme());
                detail::ProxyChoice choice = co_await lookup_proxy(setup->url, std::move(scheme));
                setup->proxy = std::move(choice.proxy);
                setup->no_proxy = std::move(choice.no_proxy);
                // Through a proxy the proxy connects, by the name; a pin would turn the request into a
                // tunnel to the pinned address, which plain HTTP proxies refuse.
                if (!setup->proxy.empty() && !detail::bypasses_proxy(address->hostname(), setup->no_proxy))
                    setup->pins.clear();
            }

            auto state = std::make_shared<TransferState>(std::move(*setup), driver_);
            if (engine) state->run_on(engine);
            if (!current->start(state)) co_return tl::unexpected(detail::cancelled_failure());
            if (engine)
                engine->add(state);
            else
                driver_->add(state);
            Outcome<void> head = co_await wait_for(state, false);
            if (!head) co_return tl::unexpected(std::move(head.error()));

            if (policy.step) {
                std::optional<NextHop> hop;
                const Head& head = state->head();
                if (head.status >= 300 && head.status <= 399 && head.header("location")) {
                    auto decided = co_await policy.step(head, address->href(), hops);
                    if (!decided) {
                        state->cancel();
                        co_return tl::unexpected(std::move(decided.error()));
                    }
                    hop = std::move(*decided);
                }
                if (!hop) {
                    if (collect) {
                        auto done = state->reached(true);
                        if (!done) done = co_await wait_for(state, true);
                        if (!*done) co_return tl::unexpected(std::move(done->error()));
                    }
                    co_return state;
                }
                state->cancel();
                auto to = url::parse(hop->url);
                if (!to) co_return tl::unexpected(build_failure("the next address is not valid: " + to.error().message));
                request.headers.resize(request.headers.size() - hop_headers);
                rewrite_for_redirect(request, head.status, *address, *to);
                for (auto& header : hop->headers) {
                    std::erase_if(request.headers, [&](const Header& h) { return iequals(h.name, header.name); });
                }
                hop_headers = hop->headers.size();
                for (auto& header : hop->headers)
                    request.headers.push_back(std::move(header));
                request.pins = std::move(hop->pins);
                hop_total = hop->total;
                continue;
            }

            // A hop the policy refuses is not followed, and its answer is the result; only a hop it would
            // follow counts against the limit.
            auto next = policy.max_hops > 0 ? redirect_target(state->head(), *address) : std::nullopt;
            if (!next || (policy.allow && !policy.allow(address->href(), next->href()))) {
                if (collect) {
                    // A small answer has mostly ended with its head: then there is nothing to wait for.
                    auto done = state->reached(true);
                    if (!done) done = co_await wait_for(state, true);
                    if (!*done) co_return tl::unexpected(std::move(done->error()));
                }
                co_return state;
            }
            state->cancel();
            if (hops >= policy.max_hops) {
                Failure failure;
                failure.kind = FailureKind::Redirect;
                failure.detail = fmt::format("more than {} redirects", policy.max_hops);
                co_return tl::unexpected(std::move(failure));
            }
            rewrite_for_redirect(request, state->head().status, *address, *next);
        }
    }

    ClientOptions options_;
    std::shared_ptr<detail::Driver> driver_;
    bool owns_driver_;
    LookupThread lookups_;
};

}  // namespace

void stop_all_transfers() {
    detail::halt_all_drivers();
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
    auto extra_ca = TRY(detail::ExtraCertificates::parse(options.extra_ca_pem));
    // A connection made while trusting extra certificates must not serve a client that trusts only the
    // system's: such a client keeps a driver, and so a connection cache, of its own.
    if (!extra_ca->certificates().empty()) {
        auto driver = TRY(detail::Driver::start(std::move(extra_ca)));
        return std::shared_ptr<Client>(
            std::make_shared<ClientImpl>(std::move(options), std::move(driver), true));
    }
    auto driver = TRY(detail::Driver::shared());
    return std::shared_ptr<Client>(
        std::make_shared<ClientImpl>(std::move(options), std::move(driver), false));
}

}  // namespace velmoran::http
