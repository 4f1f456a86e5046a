// utf8.cpp: the validator and the lossy decoder.
//
// Decoding is one pass: a vector scan passes over well-formed stretches at memory speed and stops
// where a fault shows; only the few bytes around each fault are walked one by one, and each valid
// stretch is copied once.
#include "base/utf8.h"

#include "base/vector_units.h"

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace velmoran::utf8 {
namespace {

constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};  // U+FFFD
// Each byte of input gives at most three bytes of text (a lone invalid byte becomes U+FFFD).
constexpr std::size_t kMaxGrowth = 3;

// A character is a lead and at most three continuation bytes.
constexpr std::size_t kMaxContinuations = 3;

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The range the second byte of a sequence must fall in (Unicode Table 3-7); the later bytes are
// always 80..BF. A byte that starts no sequence has need == 0.
struct Lead {
    unsigned char need;  // continuation bytes after the lead
    unsigned char lo, hi;
};

constexpr std::array<Lead, 256> kLeads = [] {
    std::array<Lead, 256> table{};
    for (int b = 0xC2; b <= 0xDF; ++b)
        table[b] = {1, 0x80, 0xBF};
    for (int b = 0xE1; b <= 0xEF; ++b)
        table[b] = {2, 0x80, 0xBF};
    table[0xE0] = {2, 0xA0, 0xBF};  // no overlong forms
    table[0xED] = {2, 0x80, 0x9F};  // no surrogates
    table[0xF0] = {3, 0x90, 0xBF};  // no overlong forms
    for (int b = 0xF1; b <= 0xF3; ++b)
        table[b] = {3, 0x80, 0xBF};
    table[0xF4] = {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return table;
}();

bool in_range(unsigned char b, const Lead& lead) {
    return static_cast<unsigned char>(b - lead.lo) <= static_cast<unsigned char>(lead.hi - lead.lo);
}

// Length of a valid sequence starting at s[i], or the length of its maximal invalid subpart as a
// negative number; `truncated` is set when the sequence is a valid start that the input cuts short.
[[gnu::always_inline]] inline int sequence_at(const unsigned char* s, std::size_t n, std::size_t i,
                                              bool& truncated) {
    truncated = false;
    const Lead& lead = kLeads[s[i]];
    if (lead.need == 0) return -1;
    std::size_t j = i + 1;
    if (j == n) {
        truncated = true;
        return -1;
    }
    if (!in_range(s[j], lead)) return -1;
    for (int k = 1; k < lead.need; ++k) {
        ++j;
        if (j == n) {
            truncated = true;
            return -static_cast<int>(j - i);
        }
        if (!is_continuation(s[j])) return -static_cast<int>(j - i);
    }
    return lead.need + 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The start of the character that holds byte `at` (or that a fault showing at `at` belongs to), not
// before `from`. The bytes before `at` are well-formed as far as they go, so a byte at or above C0
// among the three before it can only be that character's lead (or a byte that starts nothing,
// which shows as a fault only at the byte after it).
[[gnu::always_inline]] inline std::size_t character_start(const unsigned char* s, std::size_t from,
                                                          std::size_t at) {
    for (std::size_t k = 1; k <= kMaxContinuations && at >= from + k; ++k) {
        unsigned char b = s[at - k];
        if (is_continuation(b)) continue;
        return b >= 0xC0 ? at - k : at;
    }
    return at;
}

// Where a scan from a character boundary stopped. A fault shows at the byte where the bytes before it
// stop making sense: the byte after a lead that can't go on, or a continuation where none belongs.
// The sequence at fault starts at most three bytes earlier, and everything before it is well-formed.
struct Scan {
    std::size_t at;  // the byte where a fault shows, or where the scan ended without one
    bool fault;
};

#if defined(__x86_64__)
constexpr std::size_t kBlock = 32;

// The lookup method of Keiser and Lemire ("Validating UTF-8 in less than one instruction per byte"):
// each byte pair is classified by three table lookups on nibbles, and the third and fourth bytes of
// a character are checked against the leads before them. A bit survives where a fault shows.
constexpr char kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr char kTooLong = 1 << 1;    // a continuation after ASCII
constexpr char kOverlong3 = 1 << 2;  // E0 80..9F
constexpr char kTooLarge = 1 << 3;   // above U+10FFFF
constexpr char kSurrogate = 1 << 4;  // ED A0..BF
constexpr char kOverlong2 = 1 << 5;  // C0, C1
constexpr char kTooLarge1000 = 1 << 6;
constexpr char kOverlong4 = 1 << 6;                    // F0 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation after a continuation
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;

// Indexed by the high nibble of the first byte of a pair, its low nibble, and the high nibble of the
// second byte.
alignas(16) constexpr char kByte1High[16] = {kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTooShort | kOverlong2,
                                             kTooShort,
                                             kTooShort | kOverlong3 | kSurrogate,
                                             kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr char kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                            kCarry | kOverlong2,
                                            kCarry,
                                            kCarry,
                                            kCarry | kTooLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge,
                                            kLarge | kSurrogate,
                                            kLarge,
                                            kLarge};
alignas(16) constexpr char kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

struct Tables {
    __m256i byte1_high, byte1_low, byte2_high, incomplete_above, low_nibble, third_above, fourth_above,
        high_bit;
};

__attribute__((target("avx2"))) inline Tables make_tables() {
    // Lambdas don't take the function's target, so the three loads are spelled out.
    Tables t;
    t.byte1_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte1High)));
    t.byte1_low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte1Low)));
    t.byte2_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte2High)));
    // Leads in the last three places of a block need bytes from the next one.
    t.incomplete_above =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    t.low_nibble = _mm256_set1_epi8(0x0F);
    t.third_above = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
    t.fourth_above = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
    t.high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    return t;
}

// The positions of one block where a fault shows, as bits, given the block before it.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t faults_in(const Tables& t, __m256i prev,
                                                                              __m256i input) {
    // The bytes one, two and three places earlier, across the block border.
    __m256i shifted = _mm256_permute2x128_si256(prev, input, 0x21);
    __m256i prev1 = _mm256_alignr_epi8(input, shifted, 15);
    __m256i prev2 = _mm256_alignr_epi8(input, shifted, 14);
    __m256i prev3 = _mm256_alignr_epi8(input, shifted, 13);
    __m256i special = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(t.byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.low_nibble)),
            _mm256_shuffle_epi8(t.byte1_low, _mm256_and_si256(prev1, t.low_nibble))),
        _mm256_shuffle_epi8(t.byte2_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), t.low_nibble)));
    __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(prev2, t.third_above), _mm256_subs_epu8(prev3, t.fourth_above)),
        t.high_bit);
    __m256i error = _mm256_xor_si256(must_continue, special);
    return ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(error, _mm256_setzero_si256())));
}

// Scans whole blocks of `s`, from a character boundary; without a fault it ends after the last whole
// block, where a character may still be cut short. Two blocks at a time are tested for ASCII, which
// mixed text seldom is for 64 bytes, so the test is well predicted both in prose and in mixed text.
__attribute__((target("avx2"), always_inline)) inline Scan scan_blocks(const Tables& t,
                                                                       const unsigned char* s,
                                                                       std::size_t n) {
    __m256i prev = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + 2 * kBlock <= n; at += 2 * kBlock) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + kBlock));
        if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
            // ASCII can't finish a character that the block before left open; the fault is that
            // character's, so it shows at this block's first byte.
            __m256i open = _mm256_subs_epu8(prev, t.incomplete_above);
            if (!_mm256_testz_si256(open, open)) return {at, true};
            prev = second;
            continue;
        }
        std::uint64_t faults = faults_in(t, prev, first) | std::uint64_t{faults_in(t, first, second)} << 32;
        if (faults != 0) return {at + static_cast<std::size_t>(__builtin_ctzll(faults)), true};
        prev = second;
    }
    for (; at + kBlock <= n; at += kBlock) {
        __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        std::uint32_t faults = faults_in(t, prev, input);
        if (faults != 0) return {at + static_cast<std::size_t>(__builtin_ctz(faults)), true};
        prev = input;
    }
    return {at, false};
}

__attribute__((target("avx2"))) Scan scan_avx2(const unsigned char* s, std::size_t n) {
    return scan_blocks(make_tables(), s, n);
}
#endif

// Scans from a character boundary. Without the vector unit it scans nothing and ends at once, and the
// callers walk every byte.
Scan scan(const unsigned char* s, std::size_t n, [[maybe_unused]] bool avx2) {
#if defined(__x86_64__)
    if (n >= kBlock && avx2) return scan_avx2(s, n);
#endif
    return {0, false};
}

// Decodes with replacement into room the caller made (kMaxGrowth bytes per input byte).
class Decoder {
public:
    static constexpr std::size_t kShortCopy = 256;

    // `out` has room for kMaxGrowth bytes per input byte; `avx2` says which scan gave the first one.
    Decoder(std::string_view bytes, char* out, bool avx2)
        : avx2_(avx2),
          room_(bytes.size() * kMaxGrowth),
          bytes_(bytes),
          s_(reinterpret_cast<const unsigned char*>(bytes.data())),
          n_(bytes.size()),
          out_(out) {}

    // Decodes everything, given the scan from the start.
    void run(Scan scan_from_start) {
#if defined(__x86_64__)
        if (avx2_) return run_avx2(scan_from_start);
#endif
        // Without a vector scan every byte is walked.
        step_until(n_);
        copy_run(n_);
    }

    std::size_t written() const {
        return written_;
    }

private:
#if defined(__x86_64__)
    // Clean stretches are passed over by the vector scan; only the few bytes around a fault are
    // walked one by one, from the start of the character that the fault is in.
    __attribute__((target("avx2"))) void run_avx2(Scan next) {
        const Tables tables = make_tables();
        while (i_ < n_) {
            std::size_t at = i_ + next.at;
            i_ = character_start(s_, i_, at);
            if (!next.fault) {
                // The last bytes, too few for a block.
                step_until(n_);
                break;
            }
            step_fault(at);
            next = scan_blocks(tables, s_ + i_, n_ - i_);
        }
        copy_run(n_);
    }
#endif

    void copy_run(std::size_t end) {
        std::size_t length = end - run_;
        // Stretches between faults are mostly short; copying a fixed span (the excess is overwritten
        // later or lies past the end of the text) spares the size tests of a general copy, which
        // guess wrong as often as the lengths vary.
        if (length <= kShortCopy && run_ + kShortCopy <= n_ && written_ + kShortCopy <= room_) {
            std::memcpy(out_ + written_, s_ + run_, kShortCopy);
        } else {
            std::memcpy(out_ + written_, s_ + run_, length);
        }
        written_ += length;
        run_ = end;
    }

    // Walks the few bytes from a character's start through the byte `at` where a fault shows, and the
    // bytes right after that can't start a character (faults come in runs: a damaged character leaves
    // stray continuations behind).
    void step_fault(std::size_t at) {
        const unsigned char* s = s_;
        std::size_t i = i_;
        while (i <= at) {
            if (s[i] < 0x80) {
                ++i;
            } else {
                step_slowly(i);
            }
        }
        while (i < n_ && s[i] >= 0x80 && kLeads[s[i]].need == 0) {
            replace(i, 1);
            ++i;
        }
        i_ = i;
    }

    // Passes over the sequence at `i` (not ASCII) by the byte-wise rule: a whole character is kept, a
    // fault (a character cut short by the end among them) replaced.
    void step_slowly(std::size_t& i) {
        bool truncated;
        int len = sequence_at(s_, n_, i, truncated);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            return;
        }
        replace(i, static_cast<std::size_t>(-len));
        i += static_cast<std::size_t>(-len);
    }

    // Copies the valid stretch before `i` and writes U+FFFD for the `length` bytes at fault there.
    void replace(std::size_t i, std::size_t length) {
        copy_run(i);
        std::memcpy(out_ + written_, kReplacement, sizeof kReplacement);
        written_ += sizeof kReplacement;
        run_ = i + length;
    }

    // Walks characters and faults until at or past `limit`.
    void step_until(std::size_t limit) {
        const unsigned char* s = s_;
        const std::size_t n = n_;
        std::size_t i = i_;
        while (i < limit) {
            // ASCII eight bytes at a time, up to the first byte with its high bit set.
            while (i + 8 <= n) {
                std::uint64_t high = load_word(s + i) & kHighBits;
                if (high != 0) {
                    i += static_cast<std::size_t>(__builtin_ctzll(high)) / 8;  // little-endian byte order
                    break;
                }
                i += 8;
            }
            while (i < n && s[i] < 0x80)
                ++i;
            if (i >= limit) break;

            const Lead& lead = kLeads[s[i]];
            std::size_t fault;  // length of the maximal invalid subpart at i
            if (lead.need != 0 && i + lead.need < n) {
                if (!in_range(s[i + 1], lead)) {
                    fault = 1;
                } else if (lead.need == 1) {
                    i += 2;
                    continue;
                } else if (!is_continuation(s[i + 2])) {
                    fault = 2;
                } else if (lead.need == 2) {
                    i += 3;
                    continue;
                } else if (!is_continuation(s[i + 3])) {
                    fault = 3;
                } else {
                    i += 4;
                    continue;
                }
            } else if (lead.need == 0) {
                fault = 1;
            } else {
                // The sequence would run past the end: the byte-wise rule finds how much of it is valid.
                step_slowly(i);
                continue;
            }
            replace(i, fault);
            i += fault;
        }
        i_ = i;
    }

    bool avx2_;
    std::size_t room_;  // bytes that may be written at out_
    std::string_view bytes_;
    const unsigned char* s_;
    std::size_t n_;
    char* out_;
    std::size_t written_ = 0;
    std::size_t i_ = 0;    // next byte to look at, always at the start of a character or fault
    std::size_t run_ = 0;  // start of the valid stretch not yet copied
};

// Appends the decoded bytes to `out`, given the scan from the start of `bytes`.
void decode_into(std::string& out, std::string_view bytes, Scan first, bool avx2) {
    std::size_t old = out.size();
    // Written through a pointer into room for the worst case, so a fault costs a few stores.
    out.resize_and_overwrite(old + bytes.size() * kMaxGrowth, [&](char* begin, std::size_t) {
        Decoder decoder(bytes, begin + old, avx2);
        decoder.run(first);
        return old + decoder.written();
    });
}

// Texts from this long on are checked by simdjson's validator where the vector paths are allowed: it
// picks the widest vector unit of the CPU (AVX-512 among them), and a streamed answer's chunks are
// checked as they arrive, so its speed is the relay's.
constexpr std::size_t kLongText = 256;
constexpr std::size_t kFirstSlice = 512;
constexpr std::size_t kLargestSlice = 64 * 1024;

// Whether `s` from `from` to its end is well-formed but for, at most, one character cut short at the
// very end; gives that character's start (or n).
bool clean_to_end(const unsigned char* s, std::size_t from, std::size_t n, std::size_t& cut) {
    std::size_t i = from;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        bool truncated;
        int len = sequence_at(s, n, i, truncated);
        if (len < 0) {
            cut = i;
            return truncated;
        }
        i += static_cast<std::size_t>(len);
    }
    cut = n;
    return true;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void append_lossy(std::string& out, std::string_view bytes) {
    // An empty view may carry a null pointer, which the copies below must never see.
    if (bytes.empty()) return;
    const bool avx2 = vector_units::avx2();
    decode_into(out, bytes, scan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), avx2),
                avx2);
}

std::string lossy(std::string_view bytes) {
    std::string out;
    append_lossy(out, bytes);
    return out;
}

std::optional<std::size_t> complete_length(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n >= kLongText && vector_units::avx2()) {
        // Everything before the last character, which may be cut short, is checked by the fastest
        // check the CPU has; that character is then walked. The check runs over slices that double
        // in size, each ending where a character starts: it can't stop at a fault inside a slice, so a
        // text with a fault early on (whose caller decodes it anew anyway) is read little further.
        const std::size_t last = character_start(s, 0, n);
        std::size_t step = kFirstSlice;
        for (std::size_t from = 0; from < last;) {
            std::size_t to = std::min(last, from + step);
            if (to < last) to = character_start(s, from, to);
            if (!simdjson::validate_utf8(bytes.data() + from, to - from)) return std::nullopt;
            from = to;
            step = std::min(2 * step, kLargestSlice);
        }
        std::size_t cut;
        if (!clean_to_end(s, last, n, cut)) return std::nullopt;
        return cut;
    }
    Scan first = scan(s, n, vector_units::avx2());
    if (first.fault) return std::nullopt;
    // The scan may end inside a character that the last bytes finish or cut short.
    std::size_t cut;
    if (!clean_to_end(s, character_start(s, 0, first.at), n, cut)) return std::nullopt;
    return cut;
}

void append_code_point(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16le(std::string& out, std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t unit = b[2 * i] | b[2 * i + 1] << 8;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            char32_t next = b[2 * i + 2] | b[2 * i + 3] << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        append_code_point(out, unit);  // a lone surrogate comes out as U+FFFD
    }
}

std::size_t cut_length(std::string_view bytes, std::size_t max_bytes) noexcept {
    if (bytes.size() <= max_bytes) return bytes.size();
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(bytes[cut])))
        --cut;
    return cut;
}

std::size_t character_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at])))
            ++at;
    }
    return text.substr(0, at);
}

std::string_view skip_continuations(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[at])))
        ++at;
    return bytes.substr(at);
}

}  // namespace velmoran::utf8
