// utf8.h: checking bytes for well-formed UTF-8 and reading them as text with U+FFFD for faults.
//
// One implementation for the whole program, so that every place that repairs text repairs it the
// same way: one U+FFFD per maximal subpart (the Unicode recommendation, which browsers, the Encoding
// Standard and Python follow).
#pragma once
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::utf8 {

// Whether `bytes` is well-formed UTF-8.
bool is_valid(std::string_view bytes);

// Appends `bytes` to `out` as UTF-8, replacing each maximal invalid subpart by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
std::string lossy(std::string_view bytes);

// For text that arrives in pieces: when `bytes` is well-formed but for, at most, one character cut
// short at its very end, the length of the whole characters before that cut (all of `bytes` when
// nothing is cut); nullopt when anything else is ill-formed.
std::optional<std::size_t> complete_length(std::string_view bytes);

// The longest start of `bytes` of at most `max_bytes` bytes that ends on a character boundary: the cut
// moves back over continuation bytes (0x80-0xBF). Allocates nothing, so a signal handler may call it.
std::size_t cut_length(std::string_view bytes, std::size_t max_bytes) noexcept;
// The first `count` characters of `text`: a character is a byte that is no continuation byte and the
// continuation bytes after it, so ill-formed text is cut without reading past its end.
std::string_view first_characters(std::string_view text, std::size_t count) noexcept;
// How many characters `text` holds, counted as first_characters counts them (by the bytes that are no
// continuation byte): for well-formed text, its code points.
std::size_t character_count(std::string_view text) noexcept;
// `bytes` without the continuation bytes at its start.
std::string_view skip_continuations(std::string_view bytes) noexcept;
// Calls f(code point, byte offset, byte length) for each character; an ill-formed sequence gives a
// negative code point, which no class test accepts.
template <class F>
void each_character(std::string_view text, F&& f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
}

// Appends one code point as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_code_point(std::string& out, char32_t code_point);

// Appends UTF-16LE text as UTF-8: a surrogate pair is joined, a lone surrogate becomes U+FFFD, and an
// odd last byte is dropped.
void append_utf16le(std::string& out, std::string_view bytes);

}  // namespace velmoran::utf8
