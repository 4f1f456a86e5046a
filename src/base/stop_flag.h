// stop_flag.h: a one-way stop request from an owner to the task it started. The owner keeps the
// sender, the task the receiver; setting the flag or dropping the sender ends the task's wait, and the
// owner can tell whether the task still listens.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "base/watched.h"

namespace velmoran {

class StopSender {
public:
    StopSender() = default;
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            close();
            flag_ = std::move(other.flag_);
            listener_ = std::move(other.listener_);
        }
        return *this;
    }
    ~StopSender() { close(); }
    // Sets the flag when the task still listens; false when nobody does.
    bool request() {
        if (!flag_ || listener_.expired()) return false;
        flag_->set(true);
        return true;
    }
    bool listened() const { return flag_ && !listener_.expired(); }

private:
    friend struct StopFlag;
    void close() {
        if (auto flag = std::move(flag_)) flag->close();
    }
    std::unique_ptr<Watched<bool>> flag_;
    std::weak_ptr<void> listener_;
};

class StopReceiver {
public:
    // Completes once a stop is asked for, or once the sender is gone.
    boost::asio::awaitable<void> wait() const {
        (void)co_await flag_.wait_until([](const bool& stop) { return stop; });
    }
    bool stopped() const { return flag_.closed() || flag_.get(); }

private:
    friend struct StopFlag;
    Watched<bool> flag_{false};
    std::shared_ptr<void> listening_;
};

struct StopFlag {
    StopSender sender;
    StopReceiver receiver;

    static StopFlag make() {
        StopFlag made;
        made.receiver.listening_ = std::make_shared<int>(0);
        made.sender.flag_ = std::make_unique<Watched<bool>>(made.receiver.flag_);
        made.sender.listener_ = made.receiver.listening_;
        return made;
    }
};

}  // namespace velmoran
