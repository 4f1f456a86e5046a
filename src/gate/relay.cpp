// relay.cpp: the gate's connection threads and the relay between a client and its upstream.
#include "gate/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/thread_entry.h"
#include "base/unique_fd.h"

namespace velmoran::gate {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- the threads ----

RelayThreads::RelayThreads(unsigned count) {
    if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    for (unsigned i = 0; i < count; ++i) {
        auto context = std::make_unique<asio::io_context>(1);
        // A context makes its reactor (an epoll, a timer and a wake-up descriptor) for its first timer or
        // socket. Made now, while descriptors are plenty, and not by the accept of a connection at a
        // moment when the process has none left.
        asio::steady_timer reactor_now(*context);
        guards_.push_back(asio::make_work_guard(*context));
        contexts_.push_back(std::move(context));
    }
    for (auto& context : contexts_)
        threads_.emplace_back([io = context.get()] {
            threads::enter("gate");
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                    // a connection's own failure; the others on this thread go on
                }
            }
        });
}

RelayThreads::~RelayThreads() {
    stop();
}

asio::any_io_executor RelayThreads::next() {
    return contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void RelayThreads::stop() {
    std::call_once(stopped_, [this] {
        guards_.clear();
        for (auto& context : contexts_)
            context->stop();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    });
}

// ---- the relay ----

namespace {

[[noreturn]] void fail_with(int code) {
    throw boost::system::system_error(error_code(code, boost::system::system_category()));
}

void end_writing(Stream& to) {
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction through a buffer of our own.
asio::awaitable<void> copy(Stream& from, Stream& to) {
    std::array<char, kRelayBuffer> buffer;
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            end_writing(to);
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        co_await write_all(to, std::string_view(buffer.data(), n));
    }
}

struct Pipe {
    UniqueFd read, write;
};

std::optional<Pipe> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One direction through the pipe. The pipe is empty whenever the socket is read, so a splice in that
// would block means the socket has nothing, and one out that would block means the socket's send
// buffer is full; both wait for the socket. Both sockets are non-blocking.
asio::awaitable<void> splice(Stream& from, Stream& to, Pipe pipe) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        const ssize_t in =
            ::splice(from.native_handle(), nullptr, pipe.write.get(), nullptr, kSplicePiece, kFlags);
        if (in == 0) {
            end_writing(to);
            co_return;
        }
        if (in < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) fail_with(errno);
            co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
            continue;
        }
        auto held = static_cast<std::size_t>(in);
        while (held > 0) {
            const ssize_t out = ::splice(pipe.read.get(), nullptr, to.native_handle(), nullptr, held, kFlags);
            if (out == 0) fail_with(EIO);
            if (out < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) fail_with(errno);
                co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
                continue;
            }
            held -= static_cast<std::size_t>(out);
        }
    }
}

asio::awaitable<void> one_way(Stream& from, Stream& to, RelayMode mode) {
    if (mode == RelayMode::Splice)
        if (auto pipe = open_pipe()) {
            co_await splice(from, to, std::move(*pipe));
            co_return;
        }
    co_await copy(from, to);
}

}  // namespace

asio::awaitable<void> write_all(Stream& to, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n =
            co_await to.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
        if (n == 0) fail_with(EIO);
        bytes.remove_prefix(n);
    }
}

asio::awaitable<void> relay(Stream& a, Stream& b, RelayMode mode) {
    if (mode == RelayMode::Splice) {
        a.non_blocking(true);
        b.non_blocking(true);
    }
    // The first direction to fail cancels the other.
    using namespace asio::experimental::awaitable_operators;
    co_await (one_way(a, b, mode) && one_way(b, a, mode));
}

}  // namespace velmoran::gate
