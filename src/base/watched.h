// watched.h: a value with one or more writers and any number of watchers. Every write wakes the
// watchers, also one that stores the value already held, and counts as a new version; closing it ends
// every wait.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/wake_list.h"

namespace velmoran {

template <class T>
class Watched {
public:
    explicit Watched(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

    // Copies watch the same value.
    Watched(const Watched&) = default;
    Watched& operator=(const Watched&) = default;

    void set(T value) {
        state_->wakes.change([&] {
            state_->value = std::move(value);
            ++state_->version;
        });
    }
    T get() const {
        return state_->wakes.read([&] { return state_->value; });
    }
    // Counts the writes.
    std::uint64_t version() const {
        return state_->wakes.read([&] { return state_->version; });
    }

    // Ends every wait, now and later.
    void close() {
        state_->wakes.change([&] { state_->closed = true; });
    }
    bool closed() const {
        return state_->wakes.read([&] { return state_->closed; });
    }

    // Completes after a write that came after version `seen`, or once closed; gives false when closed.
    boost::asio::awaitable<bool> changed(std::uint64_t seen) const {
        auto state = state_;
        std::function<bool()> ready = [state, seen] { return state->closed || state->version != seen; };
        auto waited = WakeList::until(wakes(), std::move(ready));
        co_await std::move(waited);
        co_return !state->wakes.read([&] { return state->closed; });
    }

    // Completes once the value meets `holds`, at once when it does now; false when closed first.
    boost::asio::awaitable<bool> wait_until(std::function<bool(const T&)> holds) const {
        auto state = state_;
        std::function<bool()> ready = [state, holds] { return state->closed || holds(state->value); };
        auto waited = WakeList::until(wakes(), std::move(ready));
        co_await std::move(waited);
        co_return !state->wakes.read([&] { return state->closed; });
    }

private:
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        WakeList wakes;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
    };

    std::shared_ptr<WakeList> wakes() const { return std::shared_ptr<WakeList>(state_, &state_->wakes); }

    std::shared_ptr<State> state_;
};

}  // namespace velmoran
