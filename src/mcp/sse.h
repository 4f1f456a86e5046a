// sse.h: the event-stream form of an MCP answer over HTTP, cut into the data of its events as the
// chunks arrive. Chunk borders fall anywhere: inside a character, or between "\r" and "\n".
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/buffer.h"

namespace velmoran::mcp {

class SseDecoder {
public:
    // Adds the bytes of one chunk; invalid UTF-8 becomes U+FFFD, a cut character waits for the rest.
    void push(std::string_view chunk);
    // The data of every event completed so far, in order. Events without data lines give nothing.
    std::vector<std::string> take_events();

    // Text held for events still to come.
    std::size_t pending_text() const { return text_.size() - start_; }

private:
    relay::RelayBuffer utf8_;
    std::string text_;
    std::size_t start_ = 0;       // the first byte of the next event
    std::size_t scanned_ = 0;     // text before this holds no "\n\n" that starts at or after start_
    std::size_t normalized_ = 0;  // text before this has its line ends turned into "\n"
};

}  // namespace velmoran::mcp
