// alarm.h: a span on the injectable clock that can be called off, for limits that cut an operation
// short (a request head that must arrive in time). Tests drive it with a ManualClock.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "framework/clock.h"

namespace velmoran::framework {

// Expiry and calling off both run on the alarm's strand, which is also where whatever the expiry
// touches lives. `clock` must outlive the alarm's sleep, as the runtime's clock does.
class Alarm : public std::enable_shared_from_this<Alarm> {
public:
    static std::shared_ptr<Alarm> start(boost::asio::any_io_executor strand, Clock& clock,
                                        std::chrono::milliseconds span, std::function<void()> on_expiry);

    // Safe from any thread. A clock whose sleeps cannot be cancelled still wakes the alarm later,
    // which then does nothing.
    void call_off();

private:
    Alarm(boost::asio::any_io_executor strand, std::function<void()> on_expiry)
        : strand_(std::move(strand)), on_expiry_(std::move(on_expiry)) {}

    static boost::asio::awaitable<void> ring(std::shared_ptr<Alarm> alarm, Clock& clock,
                                             std::chrono::milliseconds span);

    boost::asio::any_io_executor strand_;
    std::function<void()> on_expiry_;
    boost::asio::cancellation_signal stop_;
    bool settled_ = false;
};

}  // namespace velmoran::framework
