// The gate's relay between two loopback TCP connections, through a pipe and through a buffer: bytes
// both ways at once, a half-closed exchange, bytes that were waiting before the relay began, and a
// reset that must end it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "gate/helpers/loopback.h"
#include "gate/relay.h"

namespace velmoran::gate {
namespace {

namespace asio = boost::asio;
using test::read_to_end;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> relay_owning(Stream a, Stream b, RelayMode mode) {
    co_await relay(a, b, mode);
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed";
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed + i / 65536) & 0xff);
    return out;
}

// A relay between the gate's two sockets, whose far ends `client` and `upstream` the test holds as
// plain blocking descriptors.
class RelayTest : public ::testing::TestWithParam<RelayMode> {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
        client_ = UniqueFd(test::connect_loopback(acceptor.local_endpoint().port()));
        near_.emplace(acceptor.accept());
        upstream_ = UniqueFd(test::connect_loopback(acceptor.local_endpoint().port()));
        far_.emplace(acceptor.accept());
    }

    void TearDown() override {
        io_.stop();
        if (runner_.joinable()) runner_.join();
    }

    void start() {
        asio::co_spawn(io_, relay_owning(std::move(*near_), std::move(*far_), GetParam()),
                       [this](std::exception_ptr error) {
                           std::lock_guard lock(mutex_);
                           failed_ = static_cast<bool>(error);
                           ended_ = true;
                           changed_.notify_all();
                       });
        runner_ = std::thread([this] { io_.run(); });
    }

    // Whether the relay ended (within 20 s), and whether it failed.
    std::pair<bool, bool> outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return ended_; });
        return {ended_, failed_};
    }

    asio::io_context io_{1};
    UniqueFd client_, upstream_;
    std::optional<Stream> near_, far_;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false, failed_ = false;
};

TEST_P(RelayTest, CarriesBothDirectionsAtOnceIntactAndEndsWithBoth) {
    // The gate's send buffers far smaller than a pipe's worth, so that its writes are cut short.
    for (Stream* socket : {&*near_, &*far_})
        socket->set_option(asio::socket_base::send_buffer_size(4096));
    start();
    // More than the socket buffers and the pipe hold, so that both directions wait on full buffers.
    const std::string up = pattern(1 << 20, 1), down = pattern(1 << 20, 7);
    std::string got_up, got_down;
    std::thread upstream_side([&] {
        std::thread reader([&] { got_up = read_to_end(upstream_.get()); });
        send_all(upstream_.get(), down);
        ::shutdown(upstream_.get(), SHUT_WR);
        reader.join();
    });
    std::thread reader([&] { got_down = read_to_end(client_.get()); });
    send_all(client_.get(), up);
    ::shutdown(client_.get(), SHUT_WR);
    reader.join();
    upstream_side.join();
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_TRUE(got_up == up) << "the bytes to the upstream changed on the way";
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down) << "the bytes to the client changed on the way";
    EXPECT_EQ(outcome(), std::make_pair(true, false));
}

TEST_P(RelayTest, AHalfClosedExchangeStillGetsItsLateAnswer) {
    // The question waits in the socket before the relay begins, and the client's end of writing with it.
    send_all(client_.get(), "question");
    ::shutdown(client_.get(), SHUT_WR);
    start();
    EXPECT_EQ(read_to_end(upstream_.get()), "question");
    send_all(upstream_.get(), "late answer");
    upstream_.reset();
    EXPECT_EQ(read_to_end(client_.get()), "late answer");
    EXPECT_EQ(outcome(), std::make_pair(true, false));
}

TEST_P(RelayTest, AResetEndsTheRelayAndClosesTheOtherSide) {
    start();
    send_all(client_.get(), "hello");
    char got[5];
    ASSERT_EQ(::recv(upstream_.get(), got, sizeof got, MSG_WAITALL), 5);
    const linger abort{1, 0};
    ::setsockopt(upstream_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    upstream_.reset();
    EXPECT_EQ(outcome(), std::make_pair(true, true));
    EXPECT_EQ(read_to_end(client_.get()), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayTest, ::testing::Values(RelayMode::Splice, RelayMode::Copy),
                         [](const auto& info) {
                             return info.param == RelayMode::Splice ? "Splice" : "Copy";
                         });

}  // namespace
}  // namespace velmoran::gate
