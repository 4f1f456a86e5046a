// wake_list.h: threads and coroutines waiting for a condition over some shared state.
//
// The state is read and changed only under the list's lock, so a waiter that finds its condition false
// is on the list before any change can be made, and every change wakes every waiter: none waits on a
// condition that already holds. A coroutine's wait honours asio's per-operation cancellation (the losing
// side of a race, an aborted task).
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/once.h"

namespace velmoran {

class WakeList {
public:
    // `f()` under the lock.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f();
    }

    // `change()` under the lock; then every waiter wakes, outside it.
    template <class F>
    void change(F&& change) {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> woken;
        {
            std::lock_guard lock(mutex_);
            change();
            woken.swap(waiters_);
        }
        blocked_.notify_all();
        for (auto& waiter : woken)
            waiter.second();
    }

    // Blocks the calling thread until `ready()` holds; `then()` runs under the same lock and gives the
    // result.
    template <class Ready, class Then>
    auto block_until(Ready&& ready, Then&& then) {
        std::unique_lock lock(mutex_);
        blocked_.wait(lock, ready);
        return then();
    }

    // Completes once `ready()` holds (checked under the lock), at once when it already does. `list` must
    // own the state that `ready` reads.
    static boost::asio::awaitable<void> until(std::shared_ptr<WakeList> list, std::function<bool()> ready);

    struct Initiation;

    // A one-shot callback instead of a coroutine: `wake` runs on the thread of the next change (so it
    // must only schedule work), unless removed first. The id comes from reserve_id().
    std::uint64_t reserve_id() {
        std::lock_guard lock(mutex_);
        return next_id_++;
    }
    // Keeps `wake` until the next change; false, and `wake` not kept, when `ready()` holds already.
    bool add(std::uint64_t id, const std::function<bool()>& ready, std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        if (ready()) return false;
        waiters_.emplace_back(id, std::move(wake));
        return true;
    }
    // True when the waiter was still on the list; whoever takes it off owns its one wake-up.
    bool remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto at = waiters_.begin(); at != waiters_.end(); ++at) {
            if (at->first != id) continue;
            waiters_.erase(at);
            return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable blocked_;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// The initiation of one wake-up; a named type handed to async_initiate outside any coroutine.
struct WakeList::Initiation {
    std::shared_ptr<WakeList> list;
    std::function<bool()> ready;

    template <class Handler>
    void operator()(Handler handler) const {
        // The waiter list and the cancellation slot both hold the completion; the one that takes the
        // waiter off the list completes it.
        const PostOnce<Handler> complete(std::move(handler));
        const std::uint64_t id = list->reserve_id();
        // Assigned before the waiter is visible to other threads: once it is, the coroutine may resume
        // elsewhere and reuse its slot.
        auto slot = boost::asio::get_associated_cancellation_slot(complete.handler());
        if (slot.is_connected())
            slot.assign([list = list, id, complete](boost::asio::cancellation_type) {
                if (list->remove(id))
                    complete(boost::system::error_code(boost::asio::error::operation_aborted));
            });
        if (!list->add(id, ready, [complete] { complete(boost::system::error_code()); }))
            complete(boost::system::error_code());
    }
};

// One wake-up: the next change, or at once when `ready()` holds. Not a coroutine: g++ 12 would destroy
// an initiation made inside a co_await expression twice.
inline boost::asio::awaitable<void> wake_once(std::shared_ptr<WakeList> list, std::function<bool()> ready) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        WakeList::Initiation{std::move(list), std::move(ready)}, boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> WakeList::until(std::shared_ptr<WakeList> list, std::function<bool()> ready) {
    // A change wakes every waiter, whether or not its condition holds now: look again.
    while (!list->read(ready)) {
        auto woken = wake_once(list, ready);
        co_await std::move(woken);
    }
}

}  // namespace velmoran
