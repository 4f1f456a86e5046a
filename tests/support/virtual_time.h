// virtual_time.h: coroutines run on one thread against a ManualClock, the clock moved to the next
// sleeper's deadline whenever nothing else can run. Time passes only while every task sleeps, so a test
// sees exactly when each step happened, and a 12-second wait takes no time at all.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "framework/clock.h"

namespace velmoran::testing {

class VirtualTime {
public:
    explicit VirtualTime(framework::ManualClock& clock) : clock_(clock) {}

    // Starts `task`; its value lands in the optional once it ends.
    template <class T>
    std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(io_, store_into(out, std::move(task)), boost::asio::detached);
        return out;
    }

    // Runs what can run and moves the clock on, until `done` holds. Throws when the tasks wait for
    // something other than the clock.
    void run_until(const std::function<bool()>& done) {
        for (int turns = 0; turns < 1'000'000; ++turns) {
            io_.restart();
            io_.poll();
            if (done()) return;
            auto next = clock_.next_wake();
            if (!next) throw std::runtime_error("the tasks wait for something other than the clock");
            clock_.advance(*next);
        }
        throw std::runtime_error("the tasks never ended");
    }

    // Runs what can run now, without moving the clock.
    void run_ready() {
        io_.restart();
        io_.poll();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto out = spawn(std::move(task));
        run_until([&out] { return out->has_value(); });
        return std::move(**out);
    }

private:
    template <class T>
    static boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> out,
                                                   boost::asio::awaitable<T> task) {
        *out = co_await std::move(task);
    }

    framework::ManualClock& clock_;
    boost::asio::io_context io_;
};

}  // namespace velmoran::testing
