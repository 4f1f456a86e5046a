// one_shot.h: a channel that carries one value from any thread to one waiting coroutine.
//
// The sending half may be copied into callbacks that a library keeps (a dialog's completion, a script's
// completion handler); the first send wins. When the last copy goes without a send the channel closes,
// and the waiting side learns that no answer will ever come. The receiving half waits without a thread:
// the answer resumes the coroutine on its own executor. Either half may go first; a value sent after the
// receiver has gone is dropped.
#pragma once
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/once.h"
#include "base/wait_deadlines.h"

namespace velmoran {

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;         // every sender went, or one sent
    bool receiver_gone = false;  // the waiting side went: a send is dropped
    // The waiting coroutine's completion: none (the channel closed unsent, or the wait was cancelled) or
    // the value.
    std::function<void(std::optional<T>)> waiter;

    void complete(std::unique_lock<std::mutex>& lock) {
        if (!waiter || !closed) return;
        auto w = std::move(waiter);
        waiter = nullptr;
        auto v = std::move(value);
        value.reset();
        lock.unlock();
        w(std::move(v));
    }
};

// Closes the channel when the last copy of a sender goes.
template <class T>
struct OneShotCloser {
    explicit OneShotCloser(std::shared_ptr<OneShotState<T>> s) : state(std::move(s)) {}
    ~OneShotCloser() {
        std::unique_lock lock(state->mutex);
        state->closed = true;
        state->complete(lock);
    }
    std::shared_ptr<OneShotState<T>> state;
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : closer_(std::make_shared<detail::OneShotCloser<T>>(std::move(state))) {}

    // Sends the value; false when one was sent before or the receiver has gone (the value is dropped).
    bool send(T value) const {
        auto& state = *closer_->state;
        std::unique_lock lock(state.mutex);
        if (state.closed || state.receiver_gone) return false;
        state.value.emplace(std::move(value));
        state.closed = true;
        state.complete(lock);
        return true;
    }

private:
    std::shared_ptr<detail::OneShotCloser<T>> closer_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) = default;
    OneShotReceiver& operator=(OneShotReceiver&&) = default;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->value.reset();
    }

    // The value, or none when every sender went without sending. A cancelled wait (asio's per-operation
    // cancellation, as `race` gives the loser) throws operation_aborted; the receiver is then done.
    boost::asio::awaitable<std::optional<T>> receive() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(boost::system::error_code, std::optional<T>)>(
            Wait{state_}, boost::asio::use_awaitable);
    }

    struct Received {
        std::optional<T> value;  // none: every sender went without sending, or the time ran out
        bool timed_out = false;
    };

    // receive() within `limit`: once it has passed with no value the receiver is done (a later send is
    // dropped) and the wait ends timed out. The limit is kept with the others of the awaiting coroutine's
    // context (WaitDeadlines), no timer of its own, no strand or second task, so that a step's answer
    // costs one hop back to the waiting task.
    boost::asio::awaitable<Received> receive_for(std::chrono::steady_clock::duration limit) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(boost::system::error_code, Received)>(
            TimedWait{state_, limit}, boost::asio::use_awaitable);
    }

private:
    // A named type rather than a lambda handed to async_initiate inside a coroutine: g++ 12 has destroyed
    // such a lambda's captures twice.
    struct TimedWait {
        std::shared_ptr<detail::OneShotState<T>> state;
        std::chrono::steady_clock::duration limit;
        template <class Handler>
        void operator()(Handler handler) const {
            const PostOnce<Handler> complete(std::move(handler));
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(complete.handler());
            auto& deadlines = WaitDeadlines::of(executor);
            auto slot = boost::asio::get_associated_cancellation_slot(complete.handler());
            std::unique_lock lock(state->mutex);
            const auto deadline =
                deadlines.keep(executor, WaitDeadlines::after(limit), [s = state, complete] {
                    std::unique_lock l(s->mutex);
                    if (!s->waiter) return;
                    s->waiter = nullptr;
                    s->receiver_gone = true;
                    s->value.reset();
                    l.unlock();
                    complete(boost::system::error_code(), Received{std::nullopt, true});
                });
            // One trip to the task's executor for the answer: the task's own handler is posted there.
            state->waiter = [complete, &deadlines, deadline](std::optional<T> v) {
                deadlines.forget(deadline);
                complete(boost::system::error_code(), Received{std::move(v), false});
            };
            if (slot.is_connected())
                slot.assign([s = state, complete, &deadlines, deadline](boost::asio::cancellation_type) {
                    std::unique_lock l(s->mutex);
                    s->waiter = nullptr;
                    s->receiver_gone = true;
                    l.unlock();
                    deadlines.forget(deadline);
                    complete(boost::system::error_code(boost::asio::error::operation_aborted), Received{});
                });
            state->complete(lock);
        }
    };

    struct Wait {
        std::shared_ptr<detail::OneShotState<T>> state;
        template <class Handler>
        void operator()(Handler handler) const {
            const PostOnce<Handler> complete(std::move(handler));
            auto slot = boost::asio::get_associated_cancellation_slot(complete.handler());
            std::unique_lock lock(state->mutex);
            state->waiter = [complete](std::optional<T> v) {
                complete(boost::system::error_code(), std::move(v));
            };
            if (slot.is_connected())
                slot.assign([s = state, complete](boost::asio::cancellation_type) {
                    std::unique_lock l(s->mutex);
                    s->waiter = nullptr;
                    s->receiver_gone = true;
                    l.unlock();
                    complete(boost::system::error_code(boost::asio::error::operation_aborted),
                             std::optional<T>());
                });
            state->complete(lock);
        }
    };

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velmoran
