// text_channel.h: an unbounded first-in-first-out channel of texts with any number of senders and one
// receiver. Sending never waits. The channel closes when its last sender is gone; the receiver then
// takes what is left and learns that nothing more comes. Once the receiver is gone, sends fail.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmoran::relay {

namespace detail {
struct TextQueue;
struct SenderLink;
}  // namespace detail

// Copies share the channel's one sending side, which ends with the last copy.
class TextSender {
public:
    TextSender() = default;
    // Queues `text`; false when the receiver is gone (or this sender holds no channel).
    bool send(std::string text) const;

private:
    friend std::pair<TextSender, class TextReceiver> text_channel();
    std::shared_ptr<detail::SenderLink> link_;
};

class TextReceiver {
public:
    TextReceiver(TextReceiver&&) noexcept = default;
    TextReceiver& operator=(TextReceiver&&) noexcept = default;
    ~TextReceiver();

    // The next text in the order sent, blocking the thread as long as needed; nothing once the channel
    // is closed and empty.
    std::optional<std::string> receive();

    struct Taken {
        std::optional<std::string> text;  // the next text, when one waits
        bool closed = false;              // no text waits and none will come
    };
    // Never waits.
    Taken try_receive();

    // Completes once a text waits or the channel is closed, at once when so now. Honours asio's
    // cancellation.
    boost::asio::awaitable<void> wait() const;

private:
    friend std::pair<TextSender, TextReceiver> text_channel();
    explicit TextReceiver(std::shared_ptr<detail::TextQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::TextQueue> queue_;
};

std::pair<TextSender, TextReceiver> text_channel();

}  // namespace velmoran::relay
