#include "relay/cancel_registry.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "base/once.h"

namespace velmoran {

namespace asio = boost::asio;

namespace detail {

// The one value behind a signal and everyone waiting for it to be set or closed.
class StopCell {
public:
    explicit StopCell(bool stopped) : stopped_(stopped) {}

    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void set() {
        raise([this] { stopped_ = true; });
    }
    void close() {
        raise([this] { closed_ = true; });
    }

    std::uint64_t reserve_id() {
        std::lock_guard lock(mutex_);
        return next_id_++;
    }
    // Keeps `wake` until the signal is set or closed; false (and `wake` not kept) when it already is.
    bool add(std::uint64_t id, std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        if (stopped_ || closed_) return false;
        waiters_.emplace_back(id, std::move(wake));
        return true;
    }
    // True when the waiter was still waiting; whoever takes a waiter out owns its one wake-up.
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
    template <class Change>
    void raise(Change change) {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> woken;
        {
            std::lock_guard lock(mutex_);
            change();
            woken.swap(waiters_);
        }
        for (auto& waiter : woken)
            waiter.second();
    }

    mutable std::mutex mutex_;
    bool stopped_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

StopSender::StopSender(bool stopped) : cell_(std::make_shared<StopCell>(stopped)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        close();
        cell_ = std::move(other.cell_);
    }
    return *this;
}

StopSender::~StopSender() {
    close();
}

void StopSender::set() const {
    if (cell_) cell_->set();
}

void StopSender::close() {
    if (cell_) cell_->close();
    cell_.reset();
}

}  // namespace detail

StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : cell_(std::move(other.cell_)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (cell_) cell_->remove(id_);
        cell_ = std::move(other.cell_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

StopSignal::Subscription::~Subscription() {
    if (cell_) cell_->remove(id_);
}

bool StopSignal::stopped() const {
    return cell_->stopped();
}

bool StopSignal::closed() const {
    return cell_->closed();
}

StopSignal::Subscription StopSignal::on_stop(std::function<void()> wake) const {
    const std::uint64_t id = cell_->reserve_id();
    if (!cell_->add(id, wake)) {
        wake();
        return {};
    }
    return Subscription(cell_, id);
}

namespace {

// The initiation of a wait. It is a named type handed to async_initiate outside any coroutine: g++ 12
// destroys a capturing lambda that is passed straight into a co_await expression twice.
struct WaitForStop {
    std::shared_ptr<detail::StopCell> cell;

    template <class Handler>
    void operator()(Handler handler) const {
        // The waiter list and the slot both hold the completion; the one that takes the waiter out of
        // the cell completes it.
        const PostOnce<Handler> complete(std::move(handler));
        const std::uint64_t id = cell->reserve_id();
        // Assigned before the waiter is visible to other threads: once it is, the coroutine may
        // resume elsewhere and reuse its slot.
        auto slot = asio::get_associated_cancellation_slot(complete.handler());
        if (slot.is_connected())
            slot.assign([cell = cell, id, complete](asio::cancellation_type) {
                if (cell->remove(id)) complete(boost::system::error_code(asio::error::operation_aborted));
            });
        if (!cell->add(id, [complete] { complete(boost::system::error_code()); }))
            complete(boost::system::error_code());
    }
};

}  // namespace

asio::awaitable<void> StopSignal::wait() const {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        WaitForStop{cell_}, asio::use_awaitable);
}

CancelRegistry::CancelRegistry(const framework::Clock& clock) : clock_(clock) {}

CancelRegistry::~CancelRegistry() = default;

Result<CancelRegistry::Registration> CancelRegistry::register_request(std::string_view id) {
    auto maps = maps_.lock();
    if (!maps) return fail(std::string(kRegistryBusy));
    bool cancelled_early = false;
    if (auto at = (*maps)->early.find(id); at != (*maps)->early.end()) {
        (*maps)->early.erase(at);
        cancelled_early = true;
    }
    detail::StopSender sender(cancelled_early);
    StopSignal signal = sender.receiver();
    const std::uint64_t token = (*maps)->next_token++;
    // Replacing an entry drops the older sender, which closes the older request's signal.
    if (auto at = (*maps)->running.find(id); at != (*maps)->running.end())
        at->second = Running{std::move(sender), token};
    else
        (*maps)->running.emplace(std::string(id), Running{std::move(sender), token});
    return Registration{std::string(id), token, std::move(signal)};
}

void CancelRegistry::cancel(std::string_view id) {
    auto maps = maps_.lock();
    if (!maps) return;
    if (auto at = (*maps)->running.find(id); at != (*maps)->running.end()) {
        at->second.sender.set();
        return;
    }
    // Old early cancels go only here, so one that no later cancel meets still stops its registration.
    const auto now = clock_.steady_now();
    auto& early = (*maps)->early;
    for (auto at = early.begin(); at != early.end();) {
        if (std::chrono::duration_cast<std::chrono::seconds>(now - at->second) >= kEarlyCancelMemory)
            at = early.erase(at);
        else
            ++at;
    }
    early.insert_or_assign(std::string(id), now);
}

void CancelRegistry::finish(const Registration& registration) {
    auto maps = maps_.lock();
    if (!maps) return;
    auto at = (*maps)->running.find(registration.id);
    if (at != (*maps)->running.end() && at->second.token == registration.token) (*maps)->running.erase(at);
}

}  // namespace velmoran
