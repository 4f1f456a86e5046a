// alarm.cpp: the cancellable span on the injectable clock.
#include "framework/alarm.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace velmoran::framework {

namespace asio = boost::asio;

std::shared_ptr<Alarm> Alarm::start(asio::any_io_executor strand, Clock& clock, std::chrono::milliseconds span,
                                    std::function<void()> on_expiry) {
    auto alarm = std::shared_ptr<Alarm>(new Alarm(strand, std::move(on_expiry)));
    // The coroutine holds its own reference to the alarm, so the caller may drop the returned
    // pointer without ending the span.
    asio::co_spawn(strand, ring(alarm, clock, span), asio::bind_cancellation_slot(alarm->stop_.slot(), asio::detached));
    return alarm;
}

void Alarm::call_off() {
    asio::post(strand_, [self = shared_from_this()] {
        // The flag is read and written only on the strand, so it needs no lock. Calling off twice
        // or after expiry does nothing.
        if (self->settled_) return;
        self->settled_ = true;
        self->stop_.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> Alarm::ring(std::shared_ptr<Alarm> alarm, Clock& clock, std::chrono::milliseconds span) {
    try {
        co_await clock.sleep_for(span);
    } catch (const boost::system::system_error&) {
        co_return;  // called off
    }
    if (alarm->settled_) co_return;
    // Set before the callback runs, so a call_off made from inside it finds the alarm already
    // settled.
    alarm->settled_ = true;
    alarm->on_expiry_();
}

}  // namespace velmoran::framework
