// cancel_registry.h: stop signals for long requests, joined to the frontend's cancels by request id.
//
// A long command (a chat, a connector call, a project run) registers its request id and gets a stop
// signal; the short cancel command raises it. A cancel may come before the registration: it is
// remembered, and the registration then starts stopped.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/guarded.h"
#include "framework/clock.h"

namespace velmoran {

// An early cancel is remembered this long, but only a later cancel of an id that isn't running drops it.
constexpr auto kEarlyCancelMemory = std::chrono::seconds(60);

// The error text of a registration while the registry is unusable.
inline constexpr std::string_view kRegistryBusy = "busy";

namespace detail {
class StopCell;
}

// The receiving end of one request's stop signal: a flag that goes from false to true at most once, and
// closes when its registration ends. Copies share the one signal.
class StopSignal {
public:
    // Keeps a wake-up registered with the signal; dropping it unregisters.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class StopSignal;
        Subscription(std::shared_ptr<detail::StopCell> cell, std::uint64_t id)
            : cell_(std::move(cell)), id_(id) {}
        std::shared_ptr<detail::StopCell> cell_;
        std::uint64_t id_ = 0;
    };

    explicit StopSignal(std::shared_ptr<detail::StopCell> cell) : cell_(std::move(cell)) {}

    // The current value: true once the request was cancelled.
    bool stopped() const;
    // True once the registration ended (finished, or replaced by a newer one of the same id).
    bool closed() const;
    // Either of the two: the point at which long work gives up.
    bool should_stop() const { return stopped() || closed(); }

    // Completes as soon as the signal is set or closed, at once when it already is. Resumes on the
    // awaiting coroutine's executor. It honours asio's per-operation cancellation, so it can race the
    // work with `co_await race(work(), signal.wait())` (base/race.h) and the losing side is cancelled.
    boost::asio::awaitable<void> wait() const;

    // Calls `wake` once, on the thread that sets or closes the signal (at once when it already is set
    // or closed), unless the subscription is dropped first. `wake` must only schedule work: it may run
    // while the registry's lock is held.
    Subscription on_stop(std::function<void()> wake) const;

private:
    std::shared_ptr<detail::StopCell> cell_;
};

namespace detail {
// The registry's sending end of a signal; dropping it closes the signal and wakes its waiters.
class StopSender {
public:
    explicit StopSender(bool stopped);
    StopSender(StopSender&& other) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept;
    ~StopSender();

    void set() const;
    StopSignal receiver() const { return StopSignal(cell_); }

private:
    void close();
    std::shared_ptr<StopCell> cell_;
};
}  // namespace detail

class CancelRegistry {
public:
    // What a registration gives: the signal, and the token that lets only this registration finish it.
    struct Registration {
        std::string id;
        std::uint64_t token = 0;
        StopSignal signal;
    };

    // Early cancels are aged on `clock`'s monotonic time; the clock must outlive the registry.
    explicit CancelRegistry(const framework::Clock& clock);
    ~CancelRegistry();
    CancelRegistry(const CancelRegistry&) = delete;
    CancelRegistry& operator=(const CancelRegistry&) = delete;

    // Registers a running request. The signal starts stopped when the id was cancelled before. An older
    // registration of the same id is replaced and its signal closed. Fails with "busy".
    Result<Registration> register_request(std::string_view id);
    // Stops the running request of that id, or remembers the cancel for a registration to come.
    void cancel(std::string_view id);
    // Ends a registration and closes its signal. A registration that was replaced by a newer one of the
    // same id leaves the newer one running: an old request ending late must not stop its successor.
    void finish(const Registration& registration);
    // The app is ending: stops every running request, and every later registration starts stopped.
    // Runs while the runtime still runs, so the waiters it wakes resume, or are dropped with the runtime's
    // queues; none is left holding a task for after the runtime has gone.
    void stop_all();

private:
    struct Running {
        detail::StopSender sender;
        std::uint64_t token;
    };
    struct Maps {
        std::map<std::string, Running, std::less<>> running;
        std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> early;
        std::uint64_t next_token = 1;
        bool ending = false;
    };

    const framework::Clock& clock_;
    Guarded<Maps> maps_;
};

// Finishes a registration when the request's frame ends, however it ends.
struct FinishOnReturn {
    CancelRegistry& cancels;
    const CancelRegistry::Registration& registration;
    ~FinishOnReturn() { cancels.finish(registration); }
};

}  // namespace velmoran
