// channel.h: the relay's loop, from a streamed answer's bytes to the call's channel, until the
// answer ends, breaks or its request is stopped.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/channel.h"
#include "relay/byte_stream.h"
#include "relay/cancel_registry.h"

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

// How the loop turns bytes into text: `push` takes each chunk (its bytes are the decoder's to keep or
// reuse) and gives the text complete so far (or an error that ends the loop with it), `finish` gives
// what is left once the stream ended, and `cut_off` the error text of a stream that broke, asked for
// only then. `valid_utf8` says that every text the decoder gives is valid UTF-8, so the channel's
// sink need not check it again.
struct ChunkDecoder {
    std::function<Result<std::string>(std::string&&)> push;
    std::function<std::string()> finish;
    std::function<std::string()> cut_off;
    bool valid_utf8 = false;
};

// The same loop with a decoder of the caller's (Bedrock's frames); what stream_to_channel does with
// a RelayBuffer it does with the decoder.
boost::asio::awaitable<Result<void>> decode_to_channel(ByteStream& stream, StopSignal stop,
                                                       const framework::Channel& channel,
                                                       ChunkDecoder decoder);

}  // namespace velmoran::relay
