/*
 * Trims and splits UTF-8 text at Unicode white space without copying: the results are views into
 * the caller's text and must not outlive it. Each step decodes a whole character, forwards or
 * backwards, so no cut falls inside a well-formed one. Ill-formed bytes decode to a negative code
 * point, count as not blank and stay in the text.
 */
#include "base/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace velmoran::white_space {

namespace {

// The length of the blank character at `at`, or 0 when the character there is not blank.
std::size_t blank_at(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The decoder has moved i past the character: U+3000 gives 3, a plain space 1.
    return is_white(c) ? static_cast<std::size_t>(i) - at : 0;
}

// The start of the blank character that ends at `end`, or `end` when the last one is not blank.
std::size_t blank_before(std::string_view text, std::size_t end) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    // Reads the byte before i, so end must be above 0; trim_end's loop ensures it.
    U8_PREV(s, 0, i, c);
    return is_white(c) ? static_cast<std::size_t>(i) : end;
}

// At least 1 while at is inside the text, so split's loop moves on even over ill-formed bytes.
std::size_t next_length(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
    return static_cast<std::size_t>(i) - at;
}

}  // namespace

bool is_white(std::int32_t code_point) {
    return code_point >= 0 && u_isUWhiteSpace(code_point);
}

std::string_view trim_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t blank = blank_at(text, start);
        if (blank == 0) break;
        start += blank;
    }
    return text.substr(start);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = blank_before(text, end);
        if (start == end) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0, piece = 0;
    while (at < text.size()) {
        if (const std::size_t blank = blank_at(text, at)) {
            // No empty pieces: in "a  b" the second blank finds at equal to piece and adds
            // nothing.
            if (at > piece) pieces.push_back(text.substr(piece, at - piece));
            at += blank;
            piece = at;
        } else {
            at += next_length(text, at);
        }
    }
    // The last piece has no blank after it to close it.
    if (at > piece) pieces.push_back(text.substr(piece, at - piece));
    return pieces;
}

}  // namespace velmoran::white_space
