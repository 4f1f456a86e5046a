// race.h: the first of several asynchronous operations to finish, the others cancelled, and one
// operation run on a strand with the caller's cancellation passed to it.
//
// Asio's `a || b` cancels the losers from the winner's completion. On a pool of worker threads with no
// strand, that cancellation can run on one thread while a loser, resumed on another, installs the
// cancellation handler of its next wait: the two tear the handler's memory apart. `race` runs the
// operators on a strand of their own, so every branch and every cancellation takes turns; the caller
// may be on any executor.
#pragma once
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace velmoran {

namespace detail {

using namespace boost::asio::experimental::awaitable_operators;

template <class... Ts>
using Raced = typename decltype((... || std::declval<boost::asio::awaitable<Ts>>()))::value_type;

template <class... Ts>
boost::asio::awaitable<Raced<Ts...>> race_here(boost::asio::awaitable<Ts>... operations) {
    co_return co_await (... || std::move(operations));
}

// The race's strand and the signal its spawn listens to, kept alive by every cancellation still on its
// way there.
struct RaceCancel {
    explicit RaceCancel(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
};

// The caller's cancellation goes to the strand by way of the shared state, and is emitted there. (A plain
// function: a lambda that owns a shared pointer must not be made inside a coroutine with g++ 12.)
inline void forward_cancellation(boost::asio::cancellation_slot caller, std::shared_ptr<RaceCancel> cancel) {
    if (!caller.is_connected()) return;
    caller.assign([cancel = std::move(cancel)](boost::asio::cancellation_type type) {
        boost::asio::dispatch(cancel->strand, [cancel, type] { cancel->signal.emit(type); });
    });
}

}  // namespace detail

// Runs `operation` on `strand`; the caller resumes on its own executor with the result, and its
// cancellation reaches the operation on the strand. The strand is copied before the operation starts.
//
// The caller's cancellation is not left to co_spawn: Boost 1.81's forwarding posts a pointer into a
// handler that the caller frees as soon as the operation is over, so a cancellation still on its way
// then writes freed memory. Here it travels in a state shared with every forwarding under way and
// reaches the spawn only on the strand, where the spawn's own forwarding runs at once.
template <class T>
boost::asio::awaitable<T> on_strand(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                                    boost::asio::awaitable<T> operation) {
    auto cancel = std::make_shared<detail::RaceCancel>(strand);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    detail::forward_cancellation(state.slot(), cancel);
    co_return co_await boost::asio::co_spawn(
        cancel->strand, std::move(operation),
        boost::asio::bind_cancellation_slot(cancel->signal.slot(), boost::asio::use_awaitable));
}

// Completes with a std::variant whose index is the operation that finished first (void ones give
// std::monostate). A cancellation of the caller reaches every branch, as with `||`. The operators run
// on a strand of their own (see the top of this file).
template <class... Ts>
boost::asio::awaitable<detail::Raced<Ts...>> race(boost::asio::awaitable<Ts>... operations) {
    const auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await on_strand(strand, detail::race_here(std::move(operations)...));
}

}  // namespace velmoran
