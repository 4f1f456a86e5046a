#include "json/writer.h"

#include "json/sink.h"

#include "base/vector_units.h"
#include "json/text_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoran::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The reference writer's plain-notation range: numbers whose decimal exponent kk (value < 10^kk)
// satisfies kMinFraction < kk <= kMaxPlain are written without an exponent.
struct FloatLayout {
    int max_plain;
    int min_fraction;
};
constexpr FloatLayout kF64Layout{16, -5};
constexpr FloatLayout kF32Layout{13, -6};

// Room for any float this writer produces: 17 digits, a sign, "0." and four zeros, or an exponent.
constexpr std::size_t kFloatRoom = 40;

// Lays out the shortest digits D (n of them, no sign) of a value D * 10^(kk - n) the way the
// reference writer does. Returns the end of what was written at `out`.
char* lay_out_digits(char* out, const char* digits, int n, int kk, FloatLayout layout) {
    const int k = kk - n;  // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk
    auto copy = [&](const char* from, int count) {
        std::memcpy(out, from, static_cast<std::size_t>(count));
        out += count;
    };
    if (0 <= k && kk <= layout.max_plain) {
        copy(digits, n);
        std::memset(out, '0', static_cast<std::size_t>(k));
        out += k;
        copy(".0", 2);
    } else if (0 < kk && kk <= layout.max_plain) {
        copy(digits, kk);
        *out++ = '.';
        copy(digits + kk, n - kk);
    } else if (layout.min_fraction < kk && kk <= 0) {
        copy("0.", 2);
        std::memset(out, '0', static_cast<std::size_t>(-kk));
        out += -kk;
        copy(digits, n);
    } else {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            copy(digits + 1, n - 1);
        }
        *out++ = 'e';
        out = std::to_chars(out, out + 8, kk - 1).ptr;
    }
    return out;
}

// `scientific` is std::to_chars' shortest round-trip text in scientific form ("-1.5e-07"); the
// digits are laid out again because the default layout ("1e+15") is not the one we write.
char* lay_out(char* out, std::string_view scientific, FloatLayout layout) {
    const char* p = scientific.data();
    const char* end = p + scientific.size();
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    return lay_out_digits(out, digits, n, exp + 1, layout);
}

// Doubles of normal magnitude that equal a decimal of at most 15 significant digits once read:
// m / 10^k with |m| < 10^15. Two such decimals are at least 10^-15 apart relative to the value,
// more than a double's spacing, so no other decimal that short reads as the same double and m's
// digits are the shortest ones; the check is exact because m and 10^k are exact doubles and one
// division rounds correctly. Prices, scores and whole numbers take this path instead of the
// general shortest-digits search. Returns nullptr when the value is not of this kind.
char* format_short_decimal(char* out, double value) {
    constexpr double kLimit = 1e15;
    constexpr double kPowers[] = {1, 10, 100, 1000, 10000};
    constexpr double kNearInteger = 1e-15;  // over two roundings' relative error, 2 * 2^-53
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < kLimit)) return nullptr;
    for (int k = 0; k < 5; ++k) {
        const double scaled = magnitude * kPowers[k];
        if (scaled >= kLimit) return nullptr;
        // The nearest integer (a conversion, not a call to the library's rounding); a wrong guess is
        // caught by the exact test below and only costs the fast path.
        const double m = static_cast<double>(static_cast<std::int64_t>(scaled + 0.5));
        // A short decimal scales to within two roundings of its integer; most other values land far
        // from one, and are passed over without the division.
        if (std::fabs(scaled - m) > m * kNearInteger || m / kPowers[k] != magnitude) continue;
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
        int n = static_cast<int>(end - digits);
        int kk = n - k;
        while (n > 1 && digits[n - 1] == '0')
            --n;  // only when k == 0: a whole number
        if (value < 0) *out++ = '-';
        return lay_out_digits(out, digits, n, kk, kF64Layout);
    }
    return nullptr;
}

template <class F>
char* format_float(char* out, F value, FloatLayout layout) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (value == 0) {
        if (std::signbit(value)) *out++ = '-';
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    if constexpr (sizeof(F) == 8) {
        if (char* end = format_short_decimal(out, value)) return end;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return lay_out(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), layout);
}

constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Rust-style debug quoting, the form refusal texts show a found string in.
void append_debug_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        unsigned code = 0;
        bool control = false;
        if (c < 0x20 || c == 0x7F) {
            code = c;
            control = true;
        } else if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {  // U+0080..U+009F, the C1 controls
                code = d;
                control = true;
                ++i;
            }
        }
        if (!control) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        if (code >= 0x10) out += kHex[code >> 4];
        out += kHex[code & 0xF];
        out += '}';
    }
    out += '"';
}

}  // namespace

namespace detail {

// Room added past what a write asks for, so that a run of short tokens grows the string once per
// this many bytes rather than once per token.
constexpr std::size_t kSinkSlack = 256;

void Sink::grow(std::size_t n) {
    // Room ahead of the text is cheaper than appending token by token; the destructor trims it off. The
    // room is sized by the write, not by the string: a sink opened on a long text to append one
    // token must not zero-fill as much again as the text holds, or a stream of messages appended
    // to one buffer costs time quadratic in its length. A resize past the capacity still doubles
    // it, so one long document costs a logarithmic number of reallocations.
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The room is written before it is read, and trimmed off if it is not: filling it first would
    // cost a long string a second pass over its output.
    out_.resize_and_overwrite(length_ + n + kSinkSlack, [](char*, std::size_t size) { return size; });
#else
    out_.resize(length_ + n + kSinkSlack);
#endif
}

void write_f64(Sink& out, double v) {
    out.finish_at(format_float(out.room(kFloatRoom), v, kF64Layout));
}
void write_f32(Sink& out, float v) {
    out.finish_at(format_float(out.room(kFloatRoom), v, kF32Layout));
}

void write_u64(Sink& out, std::uint64_t v) {
    char* p = out.room(20);
    out.finish_at(std::to_chars(p, p + 20, v).ptr);
}

void write_i64(Sink& out, std::int64_t v) {
    char* p = out.room(20);
    out.finish_at(std::to_chars(p, p + 20, v).ptr);
}

namespace {

// Writes the escape of `c` (a byte needs_escape() accepts) at `d`; returns the end.
constexpr char* put_escape(char* d, unsigned char c) {
    *d++ = '\\';
    switch (c) {
        case '"':
            *d++ = '"';
            break;
        case '\\':
            *d++ = '\\';
            break;
        case '\b':
            *d++ = 'b';
            break;
        case '\f':
            *d++ = 'f';
            break;
        case '\n':
            *d++ = 'n';
            break;
        case '\r':
            *d++ = 'r';
            break;
        case '\t':
            *d++ = 't';
            break;
        default:
            *d++ = 'u';
            *d++ = '0';
            *d++ = '0';
            *d++ = kHex[c >> 4];
            *d++ = kHex[c & 0xF];
    }
    return d;
}

// Keys and most values are short: they are written into room for the worst case, in one call.
constexpr std::size_t kShortString = 64;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
std::uint32_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Nonzero when one of the eight bytes of `w` must be escaped: a control character (below 0x20) or a
// byte that equals a quote or a backslash (the XOR makes it zero). A borrow can mark bytes above a
// true mark, never where there is none, so the test is exact about whether there is any.
std::uint64_t escapes_in(std::uint64_t w) {
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    return ((w - kOnes * 0x20) | (q - kOnes) | (b - kOnes)) & ~w & kHighBits;
}

// Copies a string of `n` bytes, n <= kShortString, to `d` eight bytes at a time when none of it must
// be escaped; returns false, having written nothing that counts, when some byte must be. The last
// word overlaps the one before it, and strings under eight bytes are read as two overlapping halves
// (or three single bytes), so no byte outside the string is read.
bool copy_plain(char* d, const char* s, std::size_t n) {
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t w = load64(s + i);
            if (escapes_in(w) != 0) return false;
            std::memcpy(d + i, &w, 8);
        }
        if (i < n) {
            const std::uint64_t w = load64(s + n - 8);
            if (escapes_in(w) != 0) return false;
            std::memcpy(d + n - 8, &w, 8);
        }
        return true;
    }
    if (n >= 4) {
        const std::uint32_t head = load32(s);
        const std::uint32_t tail = load32(s + n - 4);
        if (escapes_in(head | std::uint64_t{tail} << 32) != 0) return false;
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
        return true;
    }
    if (n == 0) return true;
    const auto a = static_cast<unsigned char>(s[0]);
    const auto b = static_cast<unsigned char>(s[n / 2]);
    const auto c = static_cast<unsigned char>(s[n - 1]);
    if (needs_escape(a) || needs_escape(b) || needs_escape(c)) return false;
    d[0] = static_cast<char>(a);
    d[n / 2] = static_cast<char>(b);
    d[n - 1] = static_cast<char>(c);
    return true;
}

// Writes a short string, quotes included, at `d`, which has room for 2 + 6 * n bytes; returns the end.
char* put_short_string(char* d, const char* p, std::size_t n) {
    *d++ = '"';
    if (copy_plain(d, p, n)) {
        d += n;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (needs_escape(c))
                d = put_escape(d, c);
            else
                *d++ = static_cast<char>(c);
        }
    }
    *d++ = '"';
    return d;
}

// The escaped form of every byte, padded to eight bytes so that one store writes any of them, and its
// length (1 for a byte copied as it is).
struct Forms {
    char text[256][8];
    unsigned char length[256];
};

constexpr Forms kForms = [] {
    Forms f{};
    for (int c = 0; c < 256; ++c) {
        char* end = put_escape(f.text[c], static_cast<unsigned char>(c));
        if (!needs_escape(static_cast<unsigned char>(c))) {
            f.text[c][0] = static_cast<char>(c);
            end = f.text[c] + 1;
        }
        f.length[c] = static_cast<unsigned char>(end - f.text[c]);
    }
    return f;
}();

// Writes the form of byte `c` at `d` (which has room for eight bytes); returns the end of the form.
char* put_form(char* d, unsigned char c) {
    std::memcpy(d, kForms.text[c], 8);
    return d + kForms.length[c];
}

// The output of a long string: room in the sink that grows as escapes lengthen the text. The write
// position stays a local of the loops (a member would be read again after every byte stored, since
// a char store may alias it).
class Room {
public:
    // Room for `bytes` of input as they mostly come out: with some escapes (JSON inside a string has
    // a quote every few bytes), not with all of them.
    Room(Sink& out, std::size_t bytes) : out_(out) { begin_ = reserve(nullptr, 0, bytes); }
    char* begin() const { return begin_; }
    // Room for `k` more bytes at `d`, where `left` bytes of input are still to escape after them:
    // `d` itself, or the same place in the grown buffer.
    [[gnu::always_inline]] char* ensure(char* d, std::size_t k, std::size_t left) {
        return static_cast<std::size_t>(end_ - d) < k ? reserve(d, k, left) : d;
    }
    void finish(char* d) { out_.finish_at(d); }

private:
    char* reserve(char* d, std::size_t k, std::size_t left) {
        if (d != nullptr) out_.finish_at(d);
        const std::size_t want = k + left + left / 4 + kSlack;
        d = out_.room(want);
        end_ = d + want;
        return d;
    }
    static constexpr std::size_t kSlack = 512;
    Sink& out_;
    char* begin_ = nullptr;
    char* end_ = nullptr;
};

// What one block of input can write: every byte as \u00XX, the eight-byte store of the last form,
// and the re-copy of a whole block after it.
constexpr std::size_t kBlockRoom = 6 * 16 + 8 + 16;

// The plain path: eight bytes at a time while none needs escaping, a byte at a time past each that
// does (only the lowest mark of a word is exact).
char* escape_by_words(Room& room, char* d, const char* s, std::size_t n, std::size_t& i) {
    while (i + 8 <= n) {
        d = room.ensure(d, kBlockRoom, n - i);
        const std::uint64_t w = load64(s + i);
        std::memcpy(d, &w, 8);
        const std::uint64_t marks = escapes_in(w);
        if (marks == 0) {
            d += 8;
            i += 8;
            continue;
        }
        const std::size_t first = static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;  // little-endian
        d = put_form(d + first, static_cast<unsigned char>(s[i + first]));
        i += first + 1;
    }
    return d;
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

// The marks of one block: the bytes that must be escaped.
[[gnu::always_inline]] inline unsigned escape_marks(__m128i x) {
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Escapes the block `x` read at `s`, whose marks are `mask` (not 0), at `d`: the block is stored as
// it is, then each marked byte escaped in place and the rest of the block stored again after it.
// That second store reads up to a block past `s`. Returns the end of what was written.
[[gnu::always_inline]] inline char* escape_block(char* d, const char* s, __m128i x, unsigned mask) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
    std::size_t done = 0;  // bytes of the block whose output is in place
    do {
        const std::size_t at = static_cast<std::size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        d = put_form(d + (at - done), static_cast<unsigned char>(s[at]));
        done = at + 1;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + done)));
    } while (mask != 0);
    return d + (kBlock - done);
}

// The vector path on SSE2, which every x86-64 CPU has. It stops two blocks before the end, for the
// reads past a block.
char* escape_by_blocks(Room& room, char* d, const char* s, std::size_t n, std::size_t& i) {
    while (i + 2 * kBlock <= n) {
        d = room.ensure(d, kBlockRoom, n - i);
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned mask = escape_marks(x);
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
            d += kBlock;
        } else {
            d = escape_block(d, s + i, x, mask);
        }
        i += kBlock;
    }
    return d;
}

#if defined(__x86_64__)
// For eight bytes with the quotes and backslashes among them marked by the bits of the index: the
// byte shuffle that puts a backslash (byte 8 of the source) before each marked byte, and the length
// of the result. A quote or a backslash is escaped by a backslash before it, so a block with no
// control character comes out of two shuffles, however many of them it has.
struct Expansions {
    alignas(16) char shuffle[256][16];
    unsigned char length[256];
};

constexpr Expansions kExpansions = [] {
    Expansions e{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int k = 0; k < 8; ++k) {
            if (m & (1 << k)) e.shuffle[m][j++] = 8;
            e.shuffle[m][j++] = static_cast<char>(k);
        }
        e.length[m] = static_cast<unsigned char>(j);
        for (; j < 16; ++j)
            e.shuffle[m][j] = static_cast<char>(0x80);
    }
    return e;
}();

// Streamed answers carry JSON inside JSON: a quote every few bytes and control characters seldom.
// Where the CPU has the byte shuffle (every CPU with AVX2 does), blocks of quotes and backslashes
// are expanded by it; a block with a control character takes the in-place path.
__attribute__((target("avx2"))) char* escape_by_shuffles(Room& room, char* d, const char* s, std::size_t n,
                                                         std::size_t& i) {
    const __m128i backslashes = _mm_set1_epi8('\\');
    while (i + 2 * kBlock <= n) {
        d = room.ensure(d, kBlockRoom, n - i);
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned controls =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x)));
        if (controls != 0) {
            d = escape_block(d, s + i, x, escape_marks(x));
            i += kBlock;
            continue;
        }
        const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, backslashes))));
        if (pairs == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
            d += kBlock;
            i += kBlock;
            continue;
        }
        const unsigned low = pairs & 0xFF;
        const unsigned high = pairs >> 8;
        const __m128i low_source = _mm_unpacklo_epi64(x, backslashes);
        const __m128i high_source = _mm_unpackhi_epi64(x, backslashes);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(d),
            _mm_shuffle_epi8(low_source,
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kExpansions.shuffle[low]))));
        d += kExpansions.length[low];
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(d),
            _mm_shuffle_epi8(high_source,
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kExpansions.shuffle[high]))));
        d += kExpansions.length[high];
        i += kBlock;
    }
    return d;
}

// The letters of the control characters that have a two-byte escape (\b \t \n \f \r), by their low
// four bits; zero for the rest, which take the \u00XX form.
constexpr char kShortControls[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0};

// The constants the byte expansion below compares and looks up with.
struct Expander {
    __m256i quotes, backslashes, below_space, below_short, letters_table;
    __m512i fill;
};

// A block of 32 bytes made ready for the expansion: the bytes that take a backslash, and the block
// with the letters of the short control escapes in place of those controls. `other_controls` says
// that the block holds a control character with no short escape.
struct Expansion {
    std::uint32_t marks;
    __m256i source;
    bool other_controls;
};

__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2"), always_inline)) inline Expansion
expansion_of(const Expander& e, __m256i x, __mmask32 pairs, __mmask32 controls) {
    // Bytes below 0x20 have no high bit, so the shuffle looks up their low four bits.
    const __m256i letters = _mm256_shuffle_epi8(e.letters_table, x);
    const __mmask32 short_controls =
        controls & _mm256_cmplt_epu8_mask(x, e.below_short) & _mm256_test_epi8_mask(letters, letters);
    return {pairs | short_controls, _mm256_mask_blend_epi8(short_controls, x, letters), controls != short_controls};
}

// Writes the expansion at `d` (64 bytes are stored, whatever the escapes); returns the end of it.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2"), always_inline)) inline char* expand(
    const Expander& e, char* d, const Expansion& x) {
    constexpr std::uint64_t kOwnBits = 0xAAAAAAAAAAAAAAAAull;
    constexpr std::uint64_t kEscapeBits = 0x5555555555555555ull;
    const std::uint64_t present = _pdep_u64(x.marks, kEscapeBits) | kOwnBits;
    const std::uint64_t own = _pext_u64(kOwnBits, present);
    _mm512_storeu_si512(d, _mm512_mask_expand_epi8(e.fill, own, _mm512_castsi256_si512(x.source)));
    return d + 2 * kBlock + static_cast<std::size_t>(__builtin_popcount(x.marks));
}

// The first half of a block with a control character that has no short escape, the in-place way;
// the next round starts at the second half.
[[gnu::always_inline]] inline char* escape_half_in_place(char* d, const char* s, std::size_t& i) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (const unsigned mask = escape_marks(half); mask != 0) {
        d = escape_block(d, s + i, half, mask);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), half);
        d += kBlock;
    }
    i += kBlock;
    return d;
}

// Where the CPU expands bytes under a mask (AVX-512 VBMI2): 32 bytes of input at a time, each byte
// that needs a two-byte escape (a quote, a backslash, \b \t \n \f \r) getting a backslash before
// it in one expansion, however many there are. The bit deposit and extract find where the input's
// bytes go among the 32 to 64 of the output: every input byte owns two bits, a backslash's (present
// only when the byte is escaped) and its own. A block with another control character takes the
// in-place path, half by half.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2"))) char* escape_by_expansion(
    Room& room, char* d, const char* s, std::size_t n, std::size_t& at) {
    constexpr std::size_t kWide = 2 * kBlock;
    const Expander e{_mm256_set1_epi8('"'),
                     _mm256_set1_epi8('\\'),
                     _mm256_set1_epi8(0x20),
                     _mm256_set1_epi8(0x10),
                     _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kShortControls))),
                     _mm512_set1_epi8('\\')};
    std::size_t i = at;  // a local: the stores below may alias `at`
    // Two blocks short of the end, for the reads past a block of the in-place path. Rounds of two
    // blocks of 32: their marks are found side by side, and only the second's place waits for the
    // first's escapes to be counted.
    while (i + 2 * kWide + kBlock <= n) {
        d = room.ensure(d, 4 * kBlockRoom, n - i);
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + kWide));
        const __mmask32 pairs0 = _mm256_cmpeq_epi8_mask(x0, e.quotes) | _mm256_cmpeq_epi8_mask(x0, e.backslashes);
        const __mmask32 pairs1 = _mm256_cmpeq_epi8_mask(x1, e.quotes) | _mm256_cmpeq_epi8_mask(x1, e.backslashes);
        const __mmask32 controls0 = _mm256_cmplt_epu8_mask(x0, e.below_space);
        const __mmask32 controls1 = _mm256_cmplt_epu8_mask(x1, e.below_space);
        if ((pairs0 | pairs1 | controls0 | controls1) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), x0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + kWide), x1);
            d += 2 * kWide;
            i += 2 * kWide;
            continue;
        }
        const Expansion first = expansion_of(e, x0, pairs0, controls0);
        if (first.other_controls) {
            // Seldom.
            d = escape_half_in_place(d, s, i);
            continue;
        }
        const Expansion second = expansion_of(e, x1, pairs1, controls1);
        d = expand(e, d, first);
        i += kWide;
        if (second.other_controls) continue;
        d = expand(e, d, second);
        i += kWide;
    }
    while (i + kWide + kBlock <= n) {
        d = room.ensure(d, 2 * kBlockRoom, n - i);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __mmask32 pairs = _mm256_cmpeq_epi8_mask(x, e.quotes) | _mm256_cmpeq_epi8_mask(x, e.backslashes);
        const __mmask32 controls = _mm256_cmplt_epu8_mask(x, e.below_space);
        if ((pairs | controls) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), x);
            d += kWide;
            i += kWide;
            continue;
        }
        const Expansion block = expansion_of(e, x, pairs, controls);
        if (block.other_controls) {
            d = escape_half_in_place(d, s, i);
            continue;
        }
        d = expand(e, d, block);
        i += kWide;
    }
    at = i;
    return d;
}
#endif
#endif

}  // namespace

void write_string(Sink& out, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n <= kShortString) {
        out.finish_at(put_short_string(out.room(2 + 6 * n), p, n));
        return;
    }
    Room room(out, n + 2);
    char* d = room.begin();
    *d++ = '"';
    std::size_t i = 0;
#if defined(__x86_64__)
    if (vector_units::avx512())
        d = escape_by_expansion(room, d, p, n, i);
    else if (vector_units::avx2())
        d = escape_by_shuffles(room, d, p, n, i);
    else if (vector_units::allowed())
        d = escape_by_blocks(room, d, p, n, i);
#elif defined(__SSE2__)
    if (vector_units::allowed()) d = escape_by_blocks(room, d, p, n, i);
#endif
    d = escape_by_words(room, d, p, n, i);
    d = room.ensure(d, 8 * (n - i) + 1, 0);
    for (; i < n; ++i)
        d = put_form(d, static_cast<unsigned char>(p[i]));
    *d++ = '"';
    room.finish(d);
}

void write_key(Sink& out, std::string_view key, bool comma) {
    const std::size_t n = key.size();
    if (n > kShortString) {
        if (comma) out.put(',');
        write_string(out, key);
        out.put(':');
        return;
    }
    char* d = out.room(4 + 6 * n);
    *d = ',';
    d = put_short_string(d + (comma ? 1 : 0), key.data(), n);
    *d++ = ':';
    out.finish_at(d);
}

namespace {

// A container with at least one element or member: the writers descend into these.
bool holds_entries(const Value& v) {
    if (v.is_array()) return !v.as_array().empty();
    if (v.is_object()) return !v.as_object().empty();
    return false;
}

// Everything else: scalars and empty containers.
void write_scalar(Sink& out, const Value& v) {
    switch (v.type()) {
        case Type::Null:
            out.put("null");
            break;
        case Type::Bool:
            out.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
            break;
        case Type::U64:
            write_u64(out, v.as_u64());
            break;
        case Type::I64:
            write_i64(out, v.as_i64());
            break;
        case Type::F64:
            write_f64(out, v.as_f64());
            break;
        case Type::String:
            write_string(out, v.as_string());
            break;
        case Type::Array:
            out.put("[]");
            break;
        case Type::Object:
            out.put("{}");
            break;
    }
}

}  // namespace

void write_value(Sink& out, const Value& root) {
    if (!holds_entries(root)) {
        write_scalar(out, root);
        return;
    }
    // An explicit stack: values built by code may nest deeper than any call stack allows. The
    // elements of one container are written in a tight loop; only a non-empty container among
    // them is pushed.
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    // The usual few levels live on the call stack: a reply or an event written on its own must not
    // cost a heap block. Deeper values move the stack to the heap.
    constexpr std::size_t kInlineDepth = 32;
    Frame inline_frames[kInlineDepth];
    std::vector<Frame> heap_frames;
    Frame* frames = inline_frames;
    std::size_t capacity = kInlineDepth;
    std::size_t depth = 0;
    auto push = [&](const Value* container) {
        if (depth == capacity) {
            if (heap_frames.empty()) heap_frames.assign(inline_frames, inline_frames + kInlineDepth);
            heap_frames.resize(capacity * 2);
            capacity = heap_frames.size();
            frames = heap_frames.data();
        }
        frames[depth++] = {container, 0};
    };
    out.put(root.is_array() ? '[' : '{');
    push(&root);
    while (depth > 0) {
        Frame& frame = frames[depth - 1];
        const Value* nested = nullptr;
        if (frame.container->is_array()) {
            const Array& items = frame.container->as_array();
            for (std::size_t i = frame.next; i < items.size(); ++i) {
                if (i > 0) out.put(',');
                if (holds_entries(items[i])) {
                    frame.next = i + 1;
                    nested = &items[i];
                    break;
                }
                write_scalar(out, items[i]);
            }
            if (!nested) out.put(']');
        } else {
            const Object& members = frame.container->as_object();
            const std::size_t count = members.size();
            auto it = members.begin() + static_cast<std::ptrdiff_t>(frame.next);
            for (std::size_t i = frame.next; i < count; ++i, ++it) {
                write_key(out, it->key, i > 0);
                if (holds_entries(it->value)) {
                    frame.next = i + 1;
                    nested = &it->value;
                    break;
                }
                write_scalar(out, it->value);
            }
            if (!nested) out.put('}');
        }
        if (!nested) {
            --depth;
            continue;
        }
        out.put(nested->is_array() ? '[' : '{');
        push(nested);
    }
}

}  // namespace detail

void append_f64(std::string& out, double value) {
    char buf[kFloatRoom];
    out.append(buf, format_float(buf, value, kF64Layout));
}

void append_f32(std::string& out, float value) {
    char buf[kFloatRoom];
    out.append(buf, format_float(buf, value, kF32Layout));
}

std::string format_f64(double value) {
    std::string out;
    append_f64(out, value);
    return out;
}

std::string format_f32(float value) {
    std::string out;
    append_f32(out, value);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    detail::Sink sink(out);
    detail::write_string(sink, text);
}

void write(std::string& out, const Value& value) {
    detail::Sink sink(out);
    detail::write_value(sink, value);
}

std::string to_text(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string reindent(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t depth = 0;
    auto newline = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        switch (c) {
            case '"': {
                std::size_t j = i + 1;
                while (j < n && text[j] != '"')
                    j += text[j] == '\\' ? 2 : 1;
                j = std::min(j, n - 1);
                out.append(text.substr(i, j - i + 1));
                i = j;
                break;
            }
            case '[':
            case '{': {
                const char close = c == '[' ? ']' : '}';
                std::size_t j = i + 1;
                while (j < n && is_ws(text[j]))
                    ++j;
                out += c;
                if (j < n && text[j] == close) {
                    out += close;
                    i = j;
                } else {
                    ++depth;
                    newline();
                }
                break;
            }
            case ']':
            case '}':
                if (depth > 0) --depth;
                newline();
                out += c;
                break;
            case ',':
                out += ',';
                newline();
                break;
            case ':':
                out += ": ";
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string to_pretty_text(const Value& value) {
    return reindent(to_text(value));
}

namespace detail {

std::string describe_f64(double d) {
    std::string out = "floating point `";
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d < 0 ? "-inf" : "inf";
    else
        append_f64(out, d);
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    append_debug_quoted(out, s);
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64:
            return describe_f64(n.f);
    }
    return {};
}

}  // namespace detail

std::string describe(const Value& value) {
    switch (value.type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::U64:
            return detail::describe_number(detail::Number::of_u64(value.as_u64()));
        case Type::I64:
            return detail::describe_number(detail::Number::of_i64(value.as_i64()));
        case Type::F64:
            return detail::describe_f64(value.as_f64());
        case Type::String:
            return detail::describe_string(value.as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return {};
}

}  // namespace velmoran::json
