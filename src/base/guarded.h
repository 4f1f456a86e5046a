// guarded.h: a value under a mutex that is poisoned when an exception leaves while it is held.
//
// Shared states answer "busy" or "storage is unavailable" once a holder failed half-way, instead of
// handing later callers data that may be half-updated.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmoran {

template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Locked& operator=(Locked&&) = delete;
        ~Locked() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Locked(Guarded* owner)
            : lock_(owner->mutex_), owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        Guarded* owner_;
        int exceptions_at_entry_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The held value, or nothing when an earlier holder failed while holding it.
    std::optional<Locked> lock() {
        Locked locked(this);
        if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return std::optional<Locked>(std::move(locked));
    }

    // Runs f on the held value; `poisoned_text` is the sentence callers get once the value is poisoned.
    template <class F>
    auto with(std::string_view poisoned_text, F&& f) -> Result<std::invoke_result_t<F, T&>> {
        auto locked = lock();
        if (!locked) return fail(std::string(poisoned_text));
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            f(**locked);
            return {};
        } else {
            return f(**locked);
        }
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace velmoran
