// buffer.cpp: the push rule of the relay buffer and the JSON string form of a channel message.
#include "relay/buffer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace velmoran::relay {

std::string RelayBuffer::push(std::string_view bytes) {
    std::string_view data = bytes;
    if (!pending_.empty()) {
        pending_.append(bytes);
        data = pending_;
    }
    const std::size_t n = data.size();
    std::string text;
    std::size_t keep = 0;

    // Whole characters, perhaps one cut short at the end, are the common case: one scan, one copy of
    // exactly the text. Only a buffer with a fault is decoded with replacement, the cut-short end too.
    if (auto whole = utf8::complete_length(data)) {
        text.assign(data.data(), *whole);
        keep = n - *whole;
    } else {
        utf8::append_lossy(text, data);
    }

    if (data.data() == pending_.data()) {
        pending_.erase(0, pending_.size() - keep);
    } else {
        pending_.assign(data.data() + n - keep, keep);
    }
    return text;
}

std::string RelayBuffer::push(std::string&& bytes) {
    if (!pending_.empty()) return push(std::string_view(bytes));
    auto whole = utf8::complete_length(bytes);
    if (!whole) return push(std::string_view(bytes));
    pending_.assign(bytes, *whole);
    bytes.resize(*whole);
    return std::move(bytes);
}

std::string RelayBuffer::flush() {
    std::string text = utf8::lossy(pending_);
    pending_.clear();
    return text;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#if defined(__x86_64__)
constexpr std::size_t kBlock = 32;

bool have_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

// 0 = copied as it is; otherwise the character after the backslash ('u' for the \u00XX form).
constexpr auto kEscape = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

char* write_escaped(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char e = kEscape[c];
    if (e == 0) {
        *p = static_cast<char>(c);
        return p + 1;
    }
    if (e == 'u') {
        const char form[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, form, sizeof form);
        return p + sizeof form;
    }
    p[0] = '\\';
    p[1] = e;
    return p + 2;
}

// The high bit of each of eight bytes that is a control character, a quote or a backslash. Bytes
// above the first such byte may be marked wrongly (a borrow runs upward), so only the lowest mark
// is used.
std::uint64_t escapes_in(std::uint64_t w) {
    std::uint64_t control = (w - kOnes * 0x20) & ~w;
    std::uint64_t q = w ^ (kOnes * '"');
    std::uint64_t b = w ^ (kOnes * '\\');
    return (control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits;
}

// Each loop copies a whole span, then keeps only the bytes before its first escape; `p` always has
// room for the span, since escapes only lengthen the text and the output is sized for all of them.
char* escape_by_words(const unsigned char* s, std::size_t n, std::size_t& i, char* p) {
    while (i + 8 <= n) {
        std::memcpy(p, s + i, 8);
        std::uint64_t marks = escapes_in(load_word(s + i));
        if (marks == 0) {
            p += 8;
            i += 8;
            continue;
        }
        std::size_t first = static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;  // little-endian
        p = write_escaped(p + first, s[i + first]);
        i += first + 1;
    }
    return p;
}

#if defined(__x86_64__)
// One bit per byte of the block that is a control character, a quote or a backslash.
__attribute__((target("avx2"))) std::uint32_t escape_mask(__m256i input) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i control_top = _mm256_set1_epi8(0x1F);
    __m256i marks =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(input, quote), _mm256_cmpeq_epi8(input, backslash)),
                        _mm256_cmpeq_epi8(_mm256_max_epu8(input, control_top), control_top));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(marks));
}

__attribute__((target("avx2"))) char* escape_by_blocks(const unsigned char* s, std::size_t n, std::size_t& i,
                                                       char* p) {
    while (i + kBlock <= n) {
        __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), input);
        std::uint32_t mask = escape_mask(input);
        if (mask == 0) {
            p += kBlock;
            i += kBlock;
            continue;
        }
        std::size_t first = static_cast<std::size_t>(__builtin_ctz(mask));
        p = write_escaped(p + first, s[i + first]);
        i += first + 1;
    }
    return p;
}
#endif

// The bytes an escape adds to its one: five for the \u00XX form, one for a backslash pair.
std::size_t extra_for(unsigned char c) {
    const char e = kEscape[c];
    return e == 0 ? 0 : e == 'u' ? 5 : 1;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t extra_by_blocks(const unsigned char* s, std::size_t n,
                                                            std::size_t& i) {
    std::size_t extra = 0;
    for (; i + kBlock <= n; i += kBlock) {
        __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        for (std::uint32_t mask = escape_mask(input); mask != 0; mask &= mask - 1)
            extra += extra_for(s[i + static_cast<std::size_t>(__builtin_ctz(mask))]);
    }
    return extra;
}
#endif

// What escaping adds to the text's length.
std::size_t escaped_extra(const unsigned char* s, std::size_t n) {
    std::size_t i = 0, extra = 0;
#if defined(__x86_64__)
    if (have_avx2()) extra = extra_by_blocks(s, n, i);
#endif
    for (; i + 8 <= n; i += 8) {
        // Only the lowest mark of a word is exact, so a word with any mark is counted byte by byte.
        if (escapes_in(load_word(s + i)) == 0) continue;
        for (std::size_t k = 0; k < 8; ++k)
            extra += extra_for(s[i + k]);
    }
    for (; i < n; ++i)
        extra += extra_for(s[i]);
    return extra;
}

}  // namespace

std::string json_string(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    // Sized exactly, after a count of the escapes: room for the worst case (every byte as \u00XX)
    // would make each large chunk a fresh six-fold allocation whose pages the kernel maps anew.
    out.resize_and_overwrite(n + escaped_extra(s, n) + 2, [&](char* begin, std::size_t) {
        char* p = begin;
        *p++ = '"';
        std::size_t i = 0;
#if defined(__x86_64__)
        if (have_avx2()) p = escape_by_blocks(s, n, i, p);
#endif
        p = escape_by_words(s, n, i, p);
        for (; i < n; ++i)
            p = write_escaped(p, s[i]);
        *p++ = '"';
        return static_cast<std::size_t>(p - begin);
    });
    return out;
}

}  // namespace velmoran::relay
