// channel.h: per-call streams from a command to the frontend, named "__CHANNEL__:N" by the frontend.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/json_text.h"

namespace velmoran::framework {

// Where channel messages go. A host keeps the messages of one channel in the order they were handed
// over; a failed delivery (the page is gone, the callback was dropped) is the Result's error.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    virtual Result<void> deliver(std::uint32_t channel, std::string message_json) = 0;
    // The same for a message whose text is known to be valid UTF-8 (a streamed answer's, checked as it
    // arrived), which a sink that checks what it passes on need not read again.
    virtual Result<void> deliver_checked(std::uint32_t channel, std::string message_json) {
        return deliver(channel, std::move(message_json));
    }
};

// "__CHANNEL__:" then a decimal number that fits 32 bits unsigned, an optional "+" before it.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

class Channel {
public:
    Channel(std::shared_ptr<ChannelSink> sink, std::uint32_t id) : sink_(std::move(sink)), id_(id) {}

    std::uint32_t id() const { return id_; }
    // Sends one message (any value the JSON writer takes); messages arrive in the order sent.
    template <class T>
    Result<void> send(const T& message) const {
        return send_json(to_json_text(message));
    }
    Result<void> send_json(std::string message_json) const {
        return sink_->deliver(id_, std::move(message_json));
    }
    // A message known to be valid UTF-8; see ChannelSink::deliver_checked.
    Result<void> send_checked_json(std::string message_json) const {
        return sink_->deliver_checked(id_, std::move(message_json));
    }

private:
    std::shared_ptr<ChannelSink> sink_;
    std::uint32_t id_;
};

}  // namespace velmoran::framework
