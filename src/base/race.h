// race.h: the first of several asynchronous operations to finish, the others cancelled.
//
// Asio's `a || b` cancels the losers from the winner's completion. On a pool of worker threads with no
// strand, that cancellation can run on one thread while a loser, resumed on another, installs the
// cancellation handler of its next wait: the two tear the handler's memory apart. `race` runs the
// operators on a strand of their own, so every branch and every cancellation takes turns; the caller
// may be on any executor.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace detail

// Completes with a std::variant whose index is the operation that finished first (void ones give
// std::monostate). A cancellation of the caller reaches every branch, as with `||`.
template <class... Ts>
boost::asio::awaitable<detail::Raced<Ts...>> race(boost::asio::awaitable<Ts>... operations) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, detail::race_here(std::move(operations)...),
                                             boost::asio::use_awaitable);
}

}  // namespace velmoran
