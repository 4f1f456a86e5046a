/*
 * Texts pass from any number of senders to one receiver through a queue that both ends share, so
 * whichever end goes last frees it. Each end marks its own departure in a flag, and the texts and
 * flags are touched only through the queue's WakeList.
 */
#include "relay/text_channel.h"

#include <deque>

#include "base/wake_list.h"

namespace velmoran::relay {

namespace detail {

struct TextQueue {
    WakeList wakes;
    std::deque<std::string> texts;
    bool senders_gone = false;
    bool receiver_gone = false;
};

// Shared by every copy of one TextSender; its end is the end of the last sender.
struct SenderLink {
    std::shared_ptr<TextQueue> queue;
    explicit SenderLink(std::shared_ptr<TextQueue> q) : queue(std::move(q)) {}
    SenderLink(const SenderLink&) = delete;
    SenderLink& operator=(const SenderLink&) = delete;
    ~SenderLink() {
        queue->wakes.change([this] { queue->senders_gone = true; });
    }
};

}  // namespace detail

bool TextSender::send(std::string text) const {
    if (!link_) return false;
    auto& queue = *link_->queue;
    bool sent = false;
    queue.wakes.change([&] {
        // Tested in the same change as the push, so no text is queued after the receiver has
        // cleared the queue.
        if (queue.receiver_gone) return;
        queue.texts.push_back(std::move(text));
        sent = true;
    });
    return sent;
}

TextReceiver::~TextReceiver() {
    if (!queue_) return;  // moved from
    queue_->wakes.change([this] {
        queue_->receiver_gone = true;
        // Senders may keep the queue alive long after this, so the unread texts are freed now.
        queue_->texts.clear();
    });
}

std::optional<std::string> TextReceiver::receive() {
    auto& queue = *queue_;
    return queue.wakes.block_until([&] { return !queue.texts.empty() || queue.senders_gone; },
                                   [&]() -> std::optional<std::string> {
                                       // Left-over texts come before the end: with two queued and
                                       // the senders gone, the third call gives nothing.
                                       if (queue.texts.empty()) return std::nullopt;
                                       std::string text = std::move(queue.texts.front());
                                       queue.texts.pop_front();
                                       return text;
                                   });
}

TextReceiver::Taken TextReceiver::try_receive() {
    auto& queue = *queue_;
    return queue.wakes.read([&] {
        Taken taken;
        if (!queue.texts.empty()) {
            taken.text = std::move(queue.texts.front());
            queue.texts.pop_front();
        } else {
            // Taking the last text still reports closed as false; the next call reports it.
            taken.closed = queue.senders_gone;
        }
        return taken;
    });
}

boost::asio::awaitable<void> TextReceiver::wait() const {
    // The body first runs when awaited, so the receiver must live until then; afterwards this copy
    // keeps the queue alive.
    auto queue = queue_;
    std::function<bool()> ready = [queue] { return !queue->texts.empty() || queue->senders_gone; };
    // Points at the WakeList but shares ownership of the whole queue.
    auto waited = WakeList::until(std::shared_ptr<WakeList>(queue, &queue->wakes), std::move(ready));
    co_await std::move(waited);
}

std::pair<TextSender, TextReceiver> text_channel() {
    auto queue = std::make_shared<detail::TextQueue>();
    TextSender sender;
    sender.link_ = std::make_shared<detail::SenderLink>(queue);
    return {std::move(sender), TextReceiver(std::move(queue))};
}

}  // namespace velmoran::relay
