// buffer.h: turns the byte chunks of a streamed answer into whole UTF-8 text for the frontend.
//
// Chunk borders fall anywhere, also inside a character. The buffer holds back the start of one
// incomplete character until the rest arrives; invalid bytes become U+FFFD at once.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::relay {

// We hold back at most the start of one UTF-8 character, so the frontend never sees half of one.
constexpr std::size_t kMaxHeldBytes = 3;

class RelayBuffer {
public:
    // Appends bytes; returns the text that is complete so far (possibly empty). Invalid sequences are
    // replaced by one U+FFFD per maximal subpart.
    std::string push(std::string_view bytes);
    // The same for bytes the caller gives up: when nothing is held and they hold no fault, the text
    // returned is `bytes` itself, so a large chunk is passed on without a copy.
    std::string push(std::string&& bytes);
    // Returns what is left, an unfinished character replaced by one U+FFFD; the buffer is empty after.
    std::string flush();

    // Bytes held back for the next push: 0 to kMaxHeldBytes.
    std::size_t held_bytes() const { return pending_.size(); }

private:
    std::string pending_;  // the start of one character; keeps its capacity for the whole answer
};

// The text as one JSON string (quotes included), escaped the way the frontend's JSON.parse expects:
// quote, backslash and control characters only; everything else, non-ASCII included, is copied.
std::string json_string(std::string_view text);

}  // namespace velmoran::relay
