// once.h: an asynchronous operation's completion handler, shared by the callbacks that may complete it.
//
// Asio's handlers are move-only and must run exactly once, while the places that learn of a completion
// (a waiter list, a cancellation slot, a producer's waker, a pool job) hold copyable callables and may
// call them more than once or from several threads. The first call wins; the others do nothing.
#pragma once
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace velmoran {

template <class Handler>
class PostOnce {
public:
    explicit PostOnce(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

    // Posts the handler, with `args` as its completion values, to its own executor: never run inline,
    // so a caller holding a lock or running on a producer's thread does not run the awaiting task.
    // Gives false, and drops `args`, when any copy has been called before. Safe from any thread.
    template <class... Args>
    bool operator()(Args&&... args) const {
        if (state_->called.exchange(true, std::memory_order_acq_rel)) return false;
        auto executor = boost::asio::get_associated_executor(state_->handler);
        if constexpr (sizeof...(Args) == 0)
            boost::asio::post(executor, std::move(state_->handler));
        else
            boost::asio::post(executor,
                              boost::asio::append(std::move(state_->handler), std::forward<Args>(args)...));
        return true;
    }

    // The handler, for its associated cancellation slot; only until the first call.
    const Handler& handler() const { return state_->handler; }

private:
    struct State {
        explicit State(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<bool> called{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace velmoran
