// support.h: a raw-socket "browser" for the sign-in listener, a callback check of the tests' own, and
// a runtime on a manual clock to run sign-ins on.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "oauth/loopback.h"

namespace velmoran::oauth::testing {

// Only a hung listener makes a test wait this long; no test depends on it.
inline constexpr auto kHangLimit = std::chrono::seconds(20);

inline constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "\r\n";

inline std::string read_fixture(std::string_view name) {
    std::ifstream in(std::string(VELMORAN_TEST_FIXTURES) + "/oauth/" + std::string(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One browser connection: a plain blocking socket, so the test sees the bytes exactly as sent.
class Browser {
public:
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    Browser(Browser&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
    ~Browser() {
        if (fd_ >= 0) ::close(fd_);
    }

    static Browser connect(std::uint16_t port, bool ipv6 = false) {
        Browser browser(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval limit{static_cast<time_t>(kHangLimit.count()), 0};
        ::setsockopt(browser.fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        int rc;
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            rc = ::connect(browser.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            rc = ::connect(browser.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        if (rc != 0) browser.error_ = errno;
        return browser;
    }

    // 0 when connected, otherwise the errno of the connect.
    int connect_error() const { return error_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the listener closes its side; "[reset]" or "[timed out]" is appended when the
    // connection ended otherwise.
    std::string read_to_end() {
        std::string got;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return got;
            if (errno == EINTR) continue;
            return got + (errno == EAGAIN ? "[timed out]" : "[reset]");
        }
    }

private:
    explicit Browser(int fd) : fd_(fd) {}
    int fd_;
    int error_ = 0;
};

// A request as a browser sends it for a target.
inline std::string browser_request(std::string_view target) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
}

// The tests' own check: accepts a callback with the expected state and a non-empty code, and gives
// the code.
struct StateCheck {
    std::string state;

    std::optional<std::string> operator()(std::string_view target) const {
        auto pairs = parse_callback(target);
        if (!pairs) return std::nullopt;
        std::optional<std::string> code, seen_state;
        for (const auto& [name, value] : *pairs) {
            if (name == "code") code = value;
            if (name == "state") seen_state = value;
        }
        if (seen_state != state || !code || code->empty()) return std::nullopt;
        return code;
    }
};

using Answer = BrowserAnswer<std::string>;
using WaitResult = Result<std::optional<Answer>>;

// A runtime on a manual clock, and the steps of a sign-in run on it from the test's thread.
class SignInRig {
public:
    SignInRig()
        : clock_(std::make_shared<framework::ManualClock>()), runtime_({.workers = 3, .clock = clock_}) {}
    ~SignInRig() { runtime_.stop(); }

    framework::ManualClock& clock() { return *clock_; }
    boost::asio::any_io_executor executor() { return runtime_.executor(); }

    // Runs a task on the runtime; its result arrives through the future.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto run = [](boost::asio::awaitable<T> task,
                      std::shared_ptr<std::promise<T>> promise) -> boost::asio::awaitable<void> {
            promise->set_value(co_await std::move(task));
        };
        boost::asio::co_spawn(executor(), run(std::move(task), std::move(promise)), boost::asio::detached);
        return future;
    }

    Loopback prepare() {
        auto prepared = start(prepare_listener()).get();
        if (!prepared) throw std::runtime_error(prepared.error().message);
        return std::move(*prepared);
    }

    std::future<WaitResult> wait(Loopback& loopback, std::string state,
                                 std::chrono::milliseconds deadline = kBrowserDeadline) {
        return start(wait_for_browser(loopback, StateCheck{std::move(state)}, *clock_, deadline));
    }

    void send_page(Connection connection, ResultPage page) {
        boost::asio::co_spawn(executor(), send_result_page(std::move(connection), std::move(page), "velmoran"),
                              boost::asio::use_future)
            .get();
    }

    void redirect(Connection connection, std::string status, std::optional<std::string> location) {
        boost::asio::co_spawn(executor(),
                              redirect_answer(std::move(connection), std::move(status), std::move(location)),
                              boost::asio::use_future)
            .get();
    }

    // Waits (in real time, bounded) until `count` coroutines sleep on the clock: the wait's deadline
    // and one read limit per connection task that has started.
    bool sleepers_reach(std::size_t count) { return clock_->wait_for_sleepers(count, kHangLimit); }

private:
    std::shared_ptr<framework::ManualClock> clock_;
    framework::Runtime runtime_;
};

// The answer to a result page as the browser receives it.
inline std::string page_answer(std::string_view page) {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(page.size()) +
           "\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
           "Connection: close\r\n"
           "\r\n" +
           std::string(page);
}

}  // namespace velmoran::oauth::testing
