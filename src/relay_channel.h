// relay_channel.h: the relay's loop, from a streamed answer's bytes to the call's channel, until the
// answer ends, breaks or its request is stopped.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "byte_stream.h"
#include "cancel_registry.h"
#include "error.h"
#include "framework/channel.h"

namespace velmoran::relay {

// The error of an answer whose transfer broke in the middle.
inline constexpr std::string_view kCutOffText = "The answer was cut off. Try again.";

// Forwards every chunk of `stream` through a RelayBuffer into `channel`, each non-empty text as one JSON
// string, as soon as it arrives; failed sends are ignored. Ends with success when the stream ends (the
// held bytes flushed as a last message) or when `stop` is set or closed (the held bytes dropped), and
// fails with `cut_off_text` when the stream brings a transport error (the held bytes dropped). The
// stream is closed on return, so its producer learns that nobody reads any more.
//
// `stream` and `channel` must outlive the returned awaitable.
boost::asio::awaitable<Result<void>> stream_to_channel(ByteStream& stream, StopSignal stop,
                                                       const framework::Channel& channel,
                                                       std::string cut_off_text = std::string(kCutOffText));

}  // namespace velmoran::relay
