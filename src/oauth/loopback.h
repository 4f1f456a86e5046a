// loopback.h: the app's side of a browser sign-in. The app listens on the loopback interface on a port
// the system picks, sends the browser to the authorization server, and waits for the browser to come
// back to that port with the server's answer; afterwards it answers the browser on that very
// connection, with the result page or a redirect.
//
// A sign-in, in order:
//   verifier = random_token(), state = random_token(), challenge = pkce_challenge(verifier);
//   loopback = co_await prepare_listener();         // send loopback->redirect_uri to the server
//   waited = co_await wait_for_browser(*loopback, check, clock, kBrowserDeadline);
//                                                   // a failure, nothing (timed out) or the answer
//   ... exchange the code from (*waited)->outcome ...
//   co_await send_result_page(std::move((*waited)->connection), page, short_name);  // or redirect_answer(...)
//
// g++ 12 destroys a braced temporary twice when it stands inside a co_await expression, and a
// converted one such as std::string(view) can fare no better; build the check and every such argument
// as a named value first.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "framework/clock.h"
#include "url/form.h"

namespace velmoran::oauth {

using Connection = boost::asio::ip::tcp::socket;

// ---- tokens ------------------------------------------------------------------------------------

// 32 fresh random bytes as 43 characters of base64url (A-Z a-z 0-9 - _, no "="). A sign-in draws one
// for its PKCE code verifier and another for its state value.
std::string random_token();

// The PKCE challenge of a verifier by the method "S256": the SHA-256 of its characters in the same
// base64url form (43 characters).
std::string pkce_challenge(std::string_view verifier);
inline constexpr std::string_view kPkceMethod = "S256";

// ---- the listener ------------------------------------------------------------------------------

// The listener of one sign-in: 127.0.0.1 and ::1 on one port. Never reused for a second sign-in.
struct Loopback {
    boost::asio::ip::tcp::acceptor ipv4;
    // Absent on a machine where ::1 cannot be bound.
    std::optional<boost::asio::ip::tcp::acceptor> ipv6;
    // The port both listen on, chosen by the system.
    std::uint16_t port = 0;
    // "http://127.0.0.1:{port}/callback"; it names 127.0.0.1 even when ::1 listens too.
    std::string redirect_uri;
};

// Binds the listeners on the executor of the awaiting coroutine. The only failure is
// "Could not prepare browser sign-in: {os message}".
boost::asio::awaitable<Result<Loopback>> prepare_listener();

// How long every sign-in waits for the browser to come back.
inline constexpr std::chrono::milliseconds kBrowserDeadline = std::chrono::seconds(300);

// What the wait hands over: the browser's connection, open and not yet answered, and the outcome the
// check made of its request.
template <class Outcome>
struct BrowserAnswer {
    Connection connection;
    Outcome outcome;
};

// A callback check is called with the request target of one browser request (path and query as the
// request line carries them) and gives std::optional<Outcome>: nothing when the request is not the
// answer to this sign-in. It is copied into every connection and called on any thread of the
// runtime, so it holds what it compares against by value and has no side effects.
template <class Check>
using OutcomeOf = typename std::invoke_result_t<const Check&, std::string_view>::value_type;

namespace detail {
struct OutcomeBox {
    virtual ~OutcomeBox() = default;
};
template <class T>
struct OutcomeIn final : OutcomeBox {
    explicit OutcomeIn(T v) : value(std::move(v)) {}
    T value;
};
struct Delivery {
    Connection connection;
    std::unique_ptr<OutcomeBox> outcome;
};
using ErasedCheck = std::function<std::unique_ptr<OutcomeBox>(std::string_view target)>;
boost::asio::awaitable<Result<std::optional<Delivery>>> wait_for_browser(Loopback& loopback,
                                                                         ErasedCheck check,
                                                                         framework::Clock& clock,
                                                                         std::chrono::milliseconds deadline);
}  // namespace detail

// Serves every connection to the listeners, each in a task of its own, until one request passes the
// check, and gives that request's connection and outcome. Requests that are not the answer get
// "404 Not Found" and the wait goes on. Gives nothing when `deadline` passes first (the caller then
// reports its own time-out sentence), and "Stopped waiting for the browser: {os message}" when an
// accept fails.
//
// When the wait ends in any way, also when its task is dropped, the listeners are closed, so later
// visits to the redirect address are refused at once instead of hanging; a connection whose request
// would also have been an answer is closed unanswered. `clock` times the deadline and the 5 seconds
// each connection has for its request; it must outlive the connection tasks, as the runtime's does.
template <class Check>
auto wait_for_browser(Loopback& loopback, Check check, framework::Clock& clock,
                      std::chrono::milliseconds deadline)
    -> boost::asio::awaitable<Result<std::optional<BrowserAnswer<OutcomeOf<Check>>>>> {
    using Outcome = OutcomeOf<Check>;
    detail::ErasedCheck erased = [check = std::move(check)](std::string_view target) {
        std::unique_ptr<detail::OutcomeBox> boxed;
        if (std::optional<Outcome> outcome = check(target))
            boxed = std::make_unique<detail::OutcomeIn<Outcome>>(std::move(*outcome));
        return boxed;
    };
    auto delivered = co_await detail::wait_for_browser(loopback, std::move(erased), clock, deadline);
    if (!delivered) co_return tl::make_unexpected(std::move(delivered.error()));
    std::optional<BrowserAnswer<Outcome>> answer;
    if (*delivered) {
        auto& outcome = static_cast<detail::OutcomeIn<Outcome>&>(*(*delivered)->outcome);
        answer.emplace(BrowserAnswer<Outcome>{std::move((*delivered)->connection), std::move(outcome.value)});
    }
    co_return answer;
}

// ---- one browser connection --------------------------------------------------------------------

// Collects a request head as it arrives: complete once CR LF CR LF has come, given up once 8,192
// bytes have come without it. Fed at most 1,024 bytes at a time, it never holds more than 9,215.
class RequestReader {
public:
    enum class Step { More, Complete, TooLong };

    // Appends bytes and says where the head stands; not called again after Complete or TooLong.
    Step push(std::string_view bytes);
    // Everything received, including any bytes after the head.
    std::string take() { return std::move(buffer_); }

private:
    std::string buffer_;
};

// Reads one request head in reads of at most 1,024 bytes; nothing when the browser closes its side, a
// read fails or the head grows too long. Has no time limit of its own.
boost::asio::awaitable<std::optional<std::string>> read_request(Connection& connection);

// The request target of a "GET {target} HTTP/1.x" request line, exactly as sent; nothing for any
// other line (not UTF-8, another method, another version, a target not starting with "/", or not
// exactly three parts between single spaces). A view into `request`.
std::optional<std::string_view> request_target(std::string_view request);

// The decoded query pairs of a target whose path is /callback (after the address rules: dot segments
// resolved, escapes in the path kept) and that has no fragment; nothing otherwise, or when a name
// occurs twice. The callback checks start with this.
std::optional<url::FormPairs> parse_callback(std::string_view target);

// ---- answers -----------------------------------------------------------------------------------
// Both write the whole answer, half-close the connection and then let it go; failures are ignored.

// "HTTP/1.1 {status}" with an empty body; a Location line only when `location` is given. The status
// is a text such as "303 See Other"; the location must not hold CR or LF.
boost::asio::awaitable<void> redirect_answer(Connection connection, std::string status,
                                             std::optional<std::string> location);

// ---- the result page ---------------------------------------------------------------------------

// What a connector sign-in tells the user in the browser tab once it has ended.
struct ResultPage {
    std::string title;
    std::string message;
    std::optional<std::string> detail;  // e.g. an account handle, shown as "@{detail}"
    bool ok = false;
};

// The page as a "200 OK" HTML answer whose policy allows nothing but the page's own style element;
// `app_short_name` names the app's link scheme (the caller knows which app identifier is in effect).
boost::asio::awaitable<void> send_result_page(Connection connection, ResultPage page, std::string app_short_name);

// "&", "<", ">" and the double quote as entities; everything else unchanged.
std::string escape_html(std::string_view text);

// The whole HTML document. Its button leads back to "{app_short_name}://open".
std::string sign_in_result_page(const ResultPage& page, std::string_view app_short_name);

}  // namespace velmoran::oauth
