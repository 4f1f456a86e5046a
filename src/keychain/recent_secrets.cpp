/*
 * Keeps recently read secrets in one map guarded by mutex_. After a miss in find the order is
 * ticket, store read, keep; drop raises the generation, so keep turns away a ticket taken before
 * it. Expired entries are wiped by find, by keep and by a background thread that the first kept
 * entry starts.
 */
#include "keychain/recent_secrets.h"

#include <string.h>

namespace velmoran::keychain {

std::string entry_key(std::string_view service, std::string_view account) {
    std::string key;
    key.reserve(service.size() + 1 + account.size());
    key.append(service);
    key.push_back('\0');
    key.append(account);
    return key;
}

namespace {

// Uses explicit_bzero because a plain memset just before the memory is freed may be optimised
// away. The reset leaves nullopt, so wiping twice does no harm.
void wipe(std::optional<std::string>& bytes) {
    if (bytes && !bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
    bytes.reset();
}

}  // namespace

RecentSecrets::RecentSecrets(std::chrono::steady_clock::duration lifetime, Clock clock, Wiping wiping)
    : lifetime_(lifetime), wiping_(wiping), clock_(std::move(clock)) {}

RecentSecrets::~RecentSecrets() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        for (auto& [key, held] : held_)
            wipe(held.bytes);
        held_.clear();
    }
    due_.notify_all();
    // Joined only after the block above has released the mutex: the wiper must take it again to
    // leave its wait and see ending_, so joining under the lock would deadlock.
    if (wiper_.joinable()) wiper_.join();
}

std::chrono::steady_clock::time_point RecentSecrets::now_locked() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void RecentSecrets::wipe_expired_locked() {
    const auto now = now_locked();
    for (auto it = held_.begin(); it != held_.end();) {
        // An entry is gone at its expiry instant, not after it: kept at second 10 with a lifetime
        // of 5, it is still found at 14.9 and wiped at 15.
        if (it->second.expires > now) {
            ++it;
            continue;
        }
        wipe(it->second.bytes);
        it = held_.erase(it);
    }
}

RecentSecrets::Ticket RecentSecrets::ticket() {
    std::lock_guard lock(mutex_);
    return Ticket{generation_};
}

std::optional<std::optional<std::string>> RecentSecrets::find(std::string_view service,
                                                              std::string_view account) {
    std::lock_guard lock(mutex_);
    wipe_expired_locked();
    auto it = held_.find(entry_key(service, account));
    if (it == held_.end()) return std::nullopt;
    return it->second.bytes;
}

void RecentSecrets::keep(Ticket ticket, std::string_view service, std::string_view account,
                         std::optional<std::string_view> bytes) {
    {
        std::lock_guard lock(mutex_);
        // One generation serves the whole cache, so dropping a different entry also voids the
        // ticket: taken at 4, refused once any drop has made it 5. That costs one more store read,
        // never a stale value.
        if (ending_ || ticket.generation != generation_ ||
            lifetime_ <= std::chrono::steady_clock::duration::zero())
            return;
        wipe_expired_locked();
        Held& held = held_[entry_key(service, account)];
        // The old bytes are cleared before being replaced; without new bytes the entry stays
        // nullopt, which records it as missing.
        wipe(held.bytes);
        if (bytes) held.bytes.emplace(*bytes);
        held.expires = now_locked() + lifetime_;
        if (wiping_ == Wiping::InBackground && !wiper_.joinable())
            wiper_ = std::thread([this] { wiper_loop(); });
    }
    due_.notify_all();
}

void RecentSecrets::drop(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Raised even when nothing is held, since a read of this entry may be under way and would
    // otherwise keep the old value.
    ++generation_;
    auto it = held_.find(entry_key(service, account));
    if (it == held_.end()) return;
    wipe(it->second.bytes);
    held_.erase(it);
}

void RecentSecrets::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void RecentSecrets::set_lifetime(std::chrono::steady_clock::duration lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
    for (auto& [key, held] : held_)
        wipe(held.bytes);
    held_.clear();
}

std::size_t RecentSecrets::size() {
    std::lock_guard lock(mutex_);
    return held_.size();
}

// Sleeps until the earliest entry is due (or, with none held, until one is kept), wipes what expired,
// and ends with the cache. It never wakes while nothing is held.
void RecentSecrets::wiper_loop() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (held_.empty()) {
            due_.wait(lock);
            continue;
        }
        auto earliest = held_.begin()->second.expires;
        for (const auto& [key, held] : held_)
            earliest = std::min(earliest, held.expires);
        // The injected clock of a test need not run with the real one; waiting for the difference on
        // the real clock is right for the real one and harmless for a test's.
        const auto wait = earliest - now_locked();
        // The wait releases the mutex, and keep's notification ends it early so that the earliest
        // expiry is worked out afresh.
        if (wait > std::chrono::steady_clock::duration::zero()) due_.wait_for(lock, wait);
        wipe_expired_locked();
    }
}

// Never destroyed: threads still reading at exit must not find it gone.
RecentSecrets& recent_secrets() {
    static auto* cache = new RecentSecrets(kRecentLifetime);
    return *cache;
}

}  // namespace velmoran::keychain
