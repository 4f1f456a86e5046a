// wake.h: a wake-up for one waiting coroutine, raised from any thread: how an asynchronous consumer of
// a ByteStream (or any queue filled on another thread) sleeps until its producer pushes.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoran {

// Never lost (one raised while nobody waits completes the next wait at once), and its wait can be
// cancelled.
class Wake {
public:
    explicit Wake(const boost::asio::any_io_executor& executor) : signal_(executor, 1) {}
    void raise() {
        // Once the io_context has stopped nobody waits again, and while it is torn down the channel's
        // service may already have dropped its waiter: a send then would touch what it dropped.
        const auto executor = signal_.get_executor();
        if (auto* io = executor.target<boost::asio::io_context::executor_type>();
            io && io->context().stopped())
            return;
        signal_.try_send(boost::system::error_code{});
    }
    boost::asio::awaitable<void> wait() { co_await signal_.async_receive(boost::asio::use_awaitable); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

}  // namespace velmoran
