// loopback.cpp: the loopback listener of browser sign-ins, its connections and its answers.
#include "oauth/loopback.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/race.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "framework/alarm.h"
#include "http/listen.h"
#include "url/url.h"

namespace velmoran::oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using detail::Delivery;
using detail::ErasedCheck;
using detail::OutcomeBox;
using framework::Alarm;
using http::keep_from_children;
using http::listen_on;
using http::os_message;

namespace {

constexpr std::size_t kTokenBytes = 32;
// A browser's request head is a few hundred bytes; small reads keep a slow sender cheap.
constexpr std::size_t kReadChunk = 1024;
// No browser sends a head this long to a callback address; giving up bounds what one connection holds.
constexpr std::size_t kHeadCap = 8192;
// Counted from the start of the connection's task, not renewed by bytes that trickle in, so a sender
// that dribbles a byte at a time cannot hold a connection open.
constexpr std::chrono::milliseconds kReadLimit = 5s;
// When another program holds ::1 on the port the system picked for 127.0.0.1, a browser sent to
// "localhost" could hand that program the code; we then try another port, a few times, before settling
// for 127.0.0.1 alone. A repeat collision on a fresh port is rare, so a few attempts are plenty.
constexpr int kPortAttempts = 8;

Result<Loopback> bind_loopback(const asio::any_io_executor& executor) {
    constexpr std::string_view kFailure = "Could not prepare browser sign-in";
    for (int attempt = 1;; ++attempt) {
        tcp::acceptor ipv4(executor);
        if (auto ec = listen_on(ipv4, {asio::ip::address_v4::loopback(), 0}))
            return fail(Error(os_message(ec)).wrapped(kFailure));
        boost::system::error_code ec;
        const std::uint16_t port = ipv4.local_endpoint(ec).port();
        if (ec) return fail(Error(os_message(ec)).wrapped(kFailure));

        Loopback loopback{std::move(ipv4), std::nullopt, port,
                          fmt::format("http://127.0.0.1:{}/callback", port)};
        tcp::acceptor ipv6(executor);
        ec = listen_on(ipv6, {asio::ip::address_v6::loopback(), port});
        if (!ec) {
            loopback.ipv6.emplace(std::move(ipv6));
            return loopback;
        }
        // Any other failure means the machine has no usable ::1; 127.0.0.1 alone serves the browser.
        if (ec != asio::error::address_in_use || attempt == kPortAttempts) return loopback;
    }
}

// ---- the one place through which an answer reaches the wait ----

// Connection tasks offer their answer; the first one offered is the one the wait takes, and once the
// wait has taken it or gone, every other offer is refused and its connection closes unanswered.
class Handoff {
public:
    explicit Handoff(const asio::any_io_executor& executor) : ready_(executor, 1) {}

    // Gives false when the place is taken or the wait has ended; the delivery then goes away with its
    // connection, unanswered.
    bool offer(Delivery delivery) {
        {
            std::lock_guard lock(mutex_);
            if (!open_ || place_) return false;
            place_.emplace(std::move(delivery));
        }
        ready_.try_send(boost::system::error_code{});
        return true;
    }

    void expire() {
        {
            std::lock_guard lock(mutex_);
            expired_ = true;
        }
        ready_.try_send(boost::system::error_code{});
    }

    // The delivery, or nothing when the deadline came first.
    asio::awaitable<std::optional<Delivery>> take() {
        for (;;) {
            co_await ready_.async_receive(asio::use_awaitable);
            std::lock_guard lock(mutex_);
            if (place_) {
                open_ = false;
                std::optional<Delivery> taken = std::move(place_);
                place_.reset();
                co_return taken;
            }
            if (expired_) {
                open_ = false;
                co_return std::nullopt;
            }
        }
    }

    void close() {
        std::optional<Delivery> dropped;
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(place_);
    }

private:
    std::mutex mutex_;
    bool open_ = true;
    bool expired_ = false;
    std::optional<Delivery> place_;
    // Only wakes the wait; what it wakes for is in the fields above.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ready_;
};

// ---- connections ----

// Writes the whole answer, half-closes, and leaves the connection to linger. Nothing here can fail
// in a way the sign-in would care about.
asio::awaitable<void> answer(Connection connection, std::string text) {
    try {
        co_await asio::async_write(connection, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        // the awaiting task is being cancelled; still half-close below
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
    auto executor = connection.get_executor();
    asio::co_spawn(executor, http::linger(std::move(connection)), asio::detached);
}

// A check is the caller's code; one that throws refuses the request rather than ending the task.
std::unique_ptr<OutcomeBox> run_check(const ErasedCheck& check, std::string_view target) {
    try {
        return check(target);
    } catch (...) {
        return nullptr;
    }
}

// The task of one accepted connection, on the connection's own strand: read one request within the
// limit, hand an answer over unanswered, answer everything else "404 Not Found".
asio::awaitable<void> serve_callback(Connection connection, ErasedCheck check,
                                     std::shared_ptr<Handoff> handoff, framework::Clock& clock) {
    auto strand = co_await asio::this_coro::executor;
    auto cut = std::make_shared<asio::cancellation_signal>();
    auto limit =
        Alarm::start(strand, clock, kReadLimit, [cut] { cut->emit(asio::cancellation_type::terminal); });
    std::optional<std::string> request;
    try {
        request = co_await asio::co_spawn(strand, read_request(connection),
                                          asio::bind_cancellation_slot(cut->slot(), asio::use_awaitable));
    } catch (...) {
        // cut off by the limit
    }
    limit->call_off();

    std::unique_ptr<OutcomeBox> outcome;
    if (request)
        if (auto target = request_target(*request)) outcome = run_check(check, *target);
    if (outcome) {
        handoff->offer(Delivery{std::move(connection), std::move(outcome)});
        co_return;
    }
    co_await redirect_answer(std::move(connection), "404 Not Found", std::nullopt);
}

asio::awaitable<Error> accept_loop(tcp::acceptor& acceptor, ErasedCheck check,
                                   std::shared_ptr<Handoff> handoff, framework::Clock& clock) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, connection] = co_await acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(executor)), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(os_message(ec)).wrapped("Stopped waiting for the browser");
        keep_from_children(connection.native_handle());
        const auto strand = connection.get_executor();
        asio::co_spawn(strand, serve_callback(std::move(connection), check, handoff, clock), asio::detached);
    }
}

}  // namespace

// ---- tokens ----

std::string random_token() {
    std::array<unsigned char, kTokenBytes> bytes;
    // OpenSSL's generator is per thread and seeded from the system. If it cannot give bytes there is
    // no safe way on: a guessable verifier or state would let another page finish the sign-in.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        panic("no random bytes for a sign-in token");
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
    return base64::encode_url(sha256::digest(verifier));
}

// ---- the listener and the wait ----

asio::awaitable<Result<Loopback>> prepare_listener() {
    co_return bind_loopback(co_await asio::this_coro::executor);
}

namespace detail {

asio::awaitable<Result<std::optional<Delivery>>> wait_for_browser(Loopback& loopback, ErasedCheck check,
                                                                  framework::Clock& clock,
                                                                  std::chrono::milliseconds deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto handoff = std::make_shared<Handoff>(executor);
    auto limit = Alarm::start(asio::make_strand(executor), clock, deadline, [handoff] { handoff->expire(); });

    // Runs when the wait ends, also when its task is dropped; by then the accept loops have ended.
    struct Ending {
        Loopback& loopback;
        Handoff& handoff;
        Alarm& limit;
        ~Ending() {
            limit.call_off();
            handoff.close();
            boost::system::error_code ignored;
            loopback.ipv4.close(ignored);
            if (loopback.ipv6) loopback.ipv6->close(ignored);
        }
    } ending{loopback, *handoff, *limit};

    try {
        if (loopback.ipv6) {
            auto first = co_await race(handoff->take(), accept_loop(loopback.ipv4, check, handoff, clock),
                                       accept_loop(*loopback.ipv6, check, handoff, clock));
            if (first.index() == 0) co_return std::move(std::get<0>(first));
            co_return tl::make_unexpected(first.index() == 1 ? std::get<1>(first) : std::get<2>(first));
        }
        auto first = co_await race(handoff->take(), accept_loop(loopback.ipv4, check, handoff, clock));
        if (first.index() == 0) co_return std::move(std::get<0>(first));
        co_return tl::make_unexpected(std::get<1>(first));
    } catch (const std::exception&) {
        // Only the cancellation of the caller's task ends every branch with an exception.
        co_return tl::make_unexpected(
            Error(os_message(asio::error::operation_aborted)).wrapped("Stopped waiting for the browser"));
    }
}

}  // namespace detail

// ---- one connection ----

RequestReader::Step RequestReader::push(std::string_view bytes) {
    // The end of the head may straddle the previous bytes; nothing before them can hold it.
    const std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes);
    if (buffer_.find("\r\n\r\n", from) != std::string::npos) return Step::Complete;
    if (buffer_.size() >= kHeadCap) return Step::TooLong;
    return Step::More;
}

asio::awaitable<std::optional<std::string>> read_request(Connection& connection) {
    RequestReader reader;
    std::array<char, kReadChunk> chunk;
    try {
        for (;;) {
            auto [ec, n] =
                co_await connection.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return std::nullopt;
            switch (reader.push(std::string_view(chunk.data(), n))) {
                case RequestReader::Step::Complete:
                    co_return reader.take();
                case RequestReader::Step::TooLong:
                    co_return std::nullopt;
                case RequestReader::Step::More:
                    break;
            }
        }
    } catch (const boost::system::system_error&) {
        co_return std::nullopt;  // the awaiting task was cancelled between two reads
    }
}

std::optional<std::string_view> request_target(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!utf8::is_valid(line)) return std::nullopt;
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method != "GET" || !version.starts_with("HTTP/1.") || !target.starts_with('/')) return std::nullopt;
    return target;
}

std::optional<url::FormPairs> parse_callback(std::string_view target) {
    // Only a path may follow the fixed origin: a target starting otherwise could turn into a port,
    // user name or host of its own.
    if (!target.starts_with('/')) return std::nullopt;
    auto address = url::parse(fmt::format("http://127.0.0.1{}", target));
    if (!address || address->pathname() != "/callback" || address->fragment()) return std::nullopt;

    url::FormPairs pairs = url::form_decode(address->query().value_or(""));
    std::unordered_set<std::string_view> names;
    for (const auto& [name, value] : pairs)
        if (!names.insert(name).second) return std::nullopt;
    return pairs;
}

// ---- answers ----

asio::awaitable<void> redirect_answer(Connection connection, std::string status,
                                      std::optional<std::string> location) {
    std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
    if (location) head += fmt::format("Location: {}\r\n", *location);
    head +=
        "Content-Length: 0\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Connection: close\r\n"
        "\r\n";
    co_await answer(std::move(connection), std::move(head));
}

asio::awaitable<void> send_result_page(Connection connection, ResultPage page, std::string app_short_name) {
    const std::string body = sign_in_result_page(page, app_short_name);
    std::string text = fmt::format(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: {}\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
        "Connection: close\r\n"
        "\r\n",
        body.size());
    text += body;
    co_await answer(std::move(connection), std::move(text));
}

// ---- the result page ----

namespace {

constexpr std::string_view kProductWord = "Velmoran";

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"dark light\">\n";

constexpr std::string_view kStyle =
    "<style>\n"
    ":root{--bg:#262626;--card:#303030;--line:#404040;--fg:#f5f5f5;--muted:#a3a3a3;--accent:#7c3aed;"
    "--ok:#22c55e;--bad:#f59e0b}\n"
    "@media (prefers-color-scheme: light){:root{--bg:#f5f5f5;--card:#fff;--line:#e5e5e5;--fg:#171717;"
    "--muted:#525252;--ok:#16a34a;--bad:#d97706}}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;padding:24px 16px;background:var(--bg);"
    "color:var(--fg);font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
    "main{width:100%;max-width:26rem;background:var(--card);border:1px solid var(--line);border-radius:16px;"
    "padding:32px 28px 28px;text-align:center;box-shadow:0 12px 40px rgba(0,0,0,.18)}\n"
    ".brand{display:inline-flex;align-items:center;gap:8px;color:var(--muted);font-weight:600;font-size:13px;"
    "margin-bottom:24px}\n"
    ".brand svg{width:22px;height:22px}\n"
    ".icon{width:56px;height:56px;fill:none;stroke-width:2;stroke-linecap:round;stroke-linejoin:round;"
    "display:block;margin:0 auto 16px}\n"
    ".ok .icon{stroke:var(--ok)}\n"
    ".bad .icon{stroke:var(--bad)}\n"
    "h1{font-size:22px;line-height:1.3;margin:0 0 8px}\n"
    "p{margin:0;color:var(--muted)}\n"
    ".chip{display:inline-block;margin:4px 0 12px;padding:4px 12px;border-radius:999px;"
    "background:color-mix(in srgb,var(--accent) 18%,transparent);color:var(--fg);font-weight:600}\n"
    ".hint{margin-top:8px}\n"
    "a.button{display:inline-block;margin-top:24px;padding:10px 20px;border-radius:999px;"
    "background:var(--accent);color:#fff;font-weight:600;text-decoration:none}\n"
    "a.button:hover{filter:brightness(1.1)}\n"
    "a.button:focus-visible{outline:2px solid var(--accent);outline-offset:3px}\n"
    ".close{margin-top:14px;font-size:13px}\n"
    "</style>\n";

// The mark: a V in a rounded square of the accent colour.
constexpr std::string_view kLogo =
    "<svg viewBox=\"0 0 512 512\" aria-hidden=\"true\">"
    "<rect width=\"512\" height=\"512\" rx=\"120\" fill=\"#7c3aed\"/>"
    "<path d=\"M152 168 256 360 360 168\" fill=\"none\" stroke=\"#fff\" stroke-width=\"56\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
    "</svg>";

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string sign_in_result_page(const ResultPage& page, std::string_view app_short_name) {
    const std::string name = escape_html(kProductWord);
    const std::string title = escape_html(page.title);
    std::string out;
    out.reserve(4096);
    out += kPageHead;
    out += fmt::format("<title>{} \u00b7 {}</title>\n", title, name);
    out += kStyle;
    out += "<body>\n";
    out += fmt::format("<main class=\"{}\">\n", page.ok ? "ok" : "bad");
    out += fmt::format("<div class=\"brand\">{}<span>{}</span></div>\n", kLogo, name);
    out += fmt::format(
        "<svg class=\"icon\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" "
        "r=\"10\"/>"
        "<path d=\"{}\"/></svg>\n",
        page.ok ? "m9 12 2 2 4-4" : "M12 8v4M12 16h.01");
    out += fmt::format("<h1>{}</h1>\n", title);
    if (page.detail) out += fmt::format("<p class=\"chip\">@{}</p>\n", escape_html(*page.detail));
    out += fmt::format("<p>{}</p>\n", escape_html(page.message));
    if (!page.ok)
        out += fmt::format("<p class=\"hint\">Try again from Settings \u2192 Connectors in {}.</p>\n", name);
    out += fmt::format("<a class=\"button\" href=\"{}://open\">Back to {}</a>\n", app_short_name, name);
    out += "<p class=\"close\">You can close this tab.</p>\n";
    out += "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace velmoran::oauth
