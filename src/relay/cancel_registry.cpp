/*
 * Joins cancels to long requests by id, through one shared cell per request that holds a stopped
 * and a closed flag. The registry keeps the sending end in its map and hands out the receiving
 * end, so dropping a map entry is what closes a signal. Registering, cancelling and finishing all
 * run under the registry's lock, so a cancel either finds the running entry or is noted in `early`
 * for the registration that follows.
 */
#include "relay/cancel_registry.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "base/wake_list.h"

namespace velmoran {

namespace asio = boost::asio;

namespace detail {

// The one value behind a signal and everyone waiting for it to be set or closed.
class StopCell {
public:
    explicit StopCell(bool stopped) : stopped_(stopped) {}

    bool stopped() const {
        return wakes.read([this] { return stopped_; });
    }
    bool closed() const {
        return wakes.read([this] { return closed_; });
    }
    void set() {
        wakes.change([this] { stopped_ = true; });
    }
    void close() {
        wakes.change([this] { closed_ = true; });
    }
    // Read only under the wake list's lock.
    bool raised() const { return stopped_ || closed_; }

    WakeList wakes;

private:
    // Neither flag goes back to false, so a waiter that has seen raised() hold need not check it
    // again.
    bool stopped_;
    bool closed_ = false;
};

StopSender::StopSender(bool stopped) : cell_(std::make_shared<StopCell>(stopped)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        // Closed before the pointer is overwritten: receivers share the old cell and keep it
        // alive, so merely dropping this reference would leave its waiters asleep.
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
    // Null after a move, so the destructor of a moved-from sender doesn't close the signal its new
    // owner holds.
    if (cell_) cell_->close();
    cell_.reset();
}

}  // namespace detail

StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : cell_(std::move(other.cell_)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (cell_) cell_->wakes.remove(id_);
        cell_ = std::move(other.cell_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

StopSignal::Subscription::~Subscription() {
    if (cell_) cell_->wakes.remove(id_);
}

bool StopSignal::stopped() const {
    return cell_->stopped();
}

bool StopSignal::closed() const {
    return cell_->closed();
}

StopSignal::Subscription StopSignal::on_stop(std::function<void()> wake) const {
    const std::uint64_t id = cell_->wakes.reserve_id();
    auto cell = cell_;
    // A false return means the signal was already raised and nothing was registered, so the
    // wake-up is called here and the empty subscription has nothing to remove.
    if (!cell_->wakes.add(id, [cell] { return cell->raised(); }, wake)) {
        wake();
        return {};
    }
    return Subscription(cell_, id);
}

asio::awaitable<void> StopSignal::wait() const {
    auto cell = cell_;
    // The aliasing pointer points at the wake list but owns the whole cell, so the wait doesn't
    // depend on this StopSignal staying alive.
    return WakeList::until(std::shared_ptr<WakeList>(cell, &cell->wakes), [cell] { return cell->raised(); });
}

CancelRegistry::CancelRegistry(const framework::Clock& clock) : clock_(clock) {}

CancelRegistry::~CancelRegistry() = default;

Result<CancelRegistry::Registration> CancelRegistry::register_request(std::string_view id) {
    auto maps = maps_.lock();
    if (!maps) return fail(std::string(kRegistryBusy));
    bool cancelled_early = false;
    // The early cancel is used up here: it stops one registration, and the next one of the same id
    // starts unstopped unless the app is ending.
    if (auto at = (*maps)->early.find(id); at != (*maps)->early.end()) {
        (*maps)->early.erase(at);
        cancelled_early = true;
    }
    detail::StopSender sender(cancelled_early || (*maps)->ending);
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
        // The cast drops fractions: an entry aged 59.9 s counts as 59 and stays, one aged 60.0 s
        // goes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - at->second) >= kEarlyCancelMemory)
            at = early.erase(at);
        else
            ++at;
    }
    // A repeated early cancel overwrites the time, so its age starts again from zero.
    early.insert_or_assign(std::string(id), now);
}

void CancelRegistry::stop_all() {
    auto maps = maps_.lock();
    if (!maps) return;
    (*maps)->ending = true;
    for (const auto& [id, running] : (*maps)->running)
        running.sender.set();
}

void CancelRegistry::finish(const Registration& registration) {
    auto maps = maps_.lock();
    if (!maps) return;
    auto at = (*maps)->running.find(registration.id);
    // If an id is registered with token 1 and again with token 2, finishing the first finds token
    // 2 and erases nothing.
    if (at != (*maps)->running.end() && at->second.token == registration.token) (*maps)->running.erase(at);
}

}  // namespace velmoran
