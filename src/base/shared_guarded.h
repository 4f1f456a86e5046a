// shared_guarded.h: a value under a reader-writer lock with Guarded's poison rule.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace velmoran {

// A value under a reader-writer lock, with the same poison rule as Guarded: many readers at once (every
// request of the local API reads its key), one writer, and an exception that leaves a writer poisons it.
template <class T>
class SharedGuarded {
public:
    class Reading {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class SharedGuarded;
        Reading(std::shared_mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class Writing {
    public:
        Writing(Writing&& other) noexcept
            : lock_(std::move(other.lock_)),
              owner_(std::exchange(other.owner_, nullptr)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Writing& operator=(Writing&&) = delete;
        ~Writing() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class SharedGuarded;
        explicit Writing(SharedGuarded* owner)
            : lock_(owner->mutex_), owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
        std::unique_lock<std::shared_mutex> lock_;
        SharedGuarded* owner_;
        int exceptions_at_entry_;
    };

    SharedGuarded() = default;
    explicit SharedGuarded(T value) : value_(std::move(value)) {}
    SharedGuarded(const SharedGuarded&) = delete;
    SharedGuarded& operator=(const SharedGuarded&) = delete;

    // Nothing once a writer failed while holding the value.
    std::optional<Reading> read() {
        Reading reading(mutex_, value_);
        if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return std::optional<Reading>(std::move(reading));
    }
    std::optional<Writing> write() {
        Writing writing(this);
        if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return std::optional<Writing>(std::move(writing));
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace velmoran
