/*
 * Reads JSON text in a single forward pass, driven by one cursor, index_, which the scalar,
 * container and whole-value readers share. A bool result of false means that an error has been
 * recorded; the first one is kept with its message and, for syntax errors, its position, and
 * take_error later turns it into text with line and column. Typed readers work on demand:
 * has_next_element or next_key is called in a loop, and end_seq or end_map then takes the closing
 * bracket. read_value instead builds a complete Value with explicit stacks rather than recursion,
 * and skip_value checks a value without building it. parse runs read_value and then finish, so
 * text after the value is refused.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "base/percent.h"
#include "json/text_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoran::json {

namespace detail {

namespace {

// The messages carry no position; take_error appends " at line L column C" to whichever one was
// recorded. The EOF texts name the construct that was open when the input ran out.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Integers up to 2^53 and powers of ten up to 10^22 are exact doubles.
constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << 53;
// 10^22 is 2^22 times 5^22, and 5^22 still fits the 53-bit significand of a double while 5^23 does
// not. kPowersOfTen is indexed up to this value, so the two must change together.
constexpr int kMaxExactPower = 22;
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Index of the first quote, backslash or control byte at or after `i`, or `n`. `high` is set when a
// byte >= 0x80 was passed over, so that plain ASCII skips UTF-8 validation altogether.
std::size_t scan_string(const char* p, std::size_t i, std::size_t n, bool& high) {
#if defined(__SSE2__)
    // `high` is only ever set here, never cleared, so callers pass it in as false for each new
    // run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    __m128i seen = _mm_setzero_si128();
    // Whole 16-byte blocks only, so the load never reaches past `n`; what is left over goes to the
    // byte loop below.
    while (i + 16 <= n) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // SSE2 has no unsigned byte comparison. min(x, 0x1F) == x holds exactly for bytes 0x00 to
        // 0x1F; a signed comparison would also take bytes from 0x80 up for small ones.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x));
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first
        // stopping byte.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
            // Bytes after the stop are not part of this run and must not set `high`. With the stop
            // at byte 3 the filter is 0b111, which keeps bytes 0 to 2; with the stop at byte 0 it
            // is empty.
            unsigned before = static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << at) - 1);
            if (before != 0 || _mm_movemask_epi8(seen) != 0) high = true;
            return i + at;
        }
        seen = _mm_or_si128(seen, x);
        i += 16;
    }
    // What the blocks collected has to be passed on before the byte loop, which looks only at its
    // own bytes and may return from the middle.
    if (_mm_movemask_epi8(seen) != 0) high = true;
#endif
    // Handles the last 15 bytes at most after the block loop, or the entire run where SSE2 is
    // absent. Both halves stop at the same bytes.
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        if (c >= 0x80) high = true;
    }
    return n;
}

// Checks the lead byte to learn the sequence length and the permitted range of the second byte,
// then the continuation bytes. A sequence cut off by the end of the range is invalid.
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            // memcpy reads eight bytes at an arbitrary alignment. The mask tests the top bit of
            // each byte, so byte order plays no part, and eight ASCII bytes are passed in one
            // step.
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // True when the byte `k` places after the lead exists and lies within the bounds. The
        // length test comes first, so no byte past `n` is read.
        auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
        };
        // C0 and C1 are left out because they could only encode values below 0x80, which have a
        // one-byte form.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // E0 excludes overlong forms, ED the UTF-16 surrogates.
            unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(1, lo, hi) || !cont(2)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // F0 excludes overlong forms, F4 everything past U+10FFFF.
            unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
            i += 4;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, and by F5 to FF.
            return false;
        }
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which parse_escape ensures before
// calling. For example 0x20AC takes the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C gives E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a finite-looking number token lies above 1 in magnitude: std::from_chars reports overflow
// and underflow alike, and only overflow is an error (underflow reads as zero).
bool magnitude_above_one(std::string_view token) {
    // Works on a non-empty token whose syntax parse_number has already checked, so the loops need
    // no error handling.
    std::size_t i = token[0] == '-' ? 1 : 0;
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    bool significant = false;
    // Leading zeros do not count towards the position: "123.4" reaches 3 here, while "0.05" leaves
    // it at 0.
    for (; i < token.size() && is_digit(token[i]); ++i) {
        if (significant || token[i] != '0') {
            significant = true;
            ++position;
        }
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && is_digit(token[i]); ++i) {
            // Once a significant digit has been seen, further fraction digits cannot move it.
            // Zeros directly after the point lower the position, so "0.05" ends at -1.
            if (significant) continue;
            if (token[i] == '0')
                --position;
            else
                significant = true;
        }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
        // The cap keeps a long run of exponent digits from overflowing: 2^40 times ten plus nine
        // still fits a long long.
        for (; i < token.size(); ++i)
            exponent = std::min(exponent * 10 + (token[i] - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    // A positive sum means the value is at least 1. "123.4e-5" gives 3 - 5 = -2, so false;
    // "0.001e400" gives -2 + 400 = 398, so true. Out-of-range doubles lie far from 1 on either
    // side, so the borderline does not matter.
    return position + exponent > 0;
}

// Index of the quote that closes a string whose text goes on at `i` (escapes passed over), or `n`.
// Escapes decode to fewer bytes than they take, so the distance bounds the decoded length.
std::size_t string_end(const char* p, std::size_t i, std::size_t n) {
    while (true) {
        bool high = false;
        i = scan_string(p, i, n, high);
        if (i >= n || p[i] != '\\') {
            if (i >= n || p[i] == '"') return std::min(i, n);
            ++i;  // a control byte: the reader refuses it, the bound only needs to hold
            continue;
        }
        // Passes the backslash together with the byte after it, so that an escaped quote is not
        // taken for the closing one. A backslash at the very end puts `i` one past `n`, and
        // scan_string then answers `n`.
        i += 2;
    }
}

// The working stacks of read_value, kept per thread between reads so that reading a small payload
// allocates only the value itself. A stack that grew past kKeptScratch entries is given back, so
// one huge document does not pin its stacks for the thread's lifetime.
constexpr std::size_t kKeptScratch = 4096;

// One container that has been opened but not yet closed.
struct ReadFrame {
    bool object;
    std::size_t start;  // where the container's own entries begin on `values` or `members`
};

// `busy` marks the set as in use by a read_value on this thread, so that a nested call does not
// mix its entries with those of the outer one.
struct ReadScratch {
    std::vector<ReadFrame> frames;
    std::vector<Value> values;
    std::vector<Member> members;
    bool busy = false;
};

template <class V>
void trim(V& v) {
    // clear() destroys the entries but keeps the memory for the next read. Swapping with an empty
    // vector is what actually gives the memory back, as shrink_to_fit is only a request.
    v.clear();
    if (v.capacity() > kKeptScratch) V().swap(v);
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

bool TextReader::error(std::string_view message) {
    // The first error wins: a failure noticed later, while callers unwind, must not replace the
    // original cause. The result is false throughout, so callers can write `return error(...)`.
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    // index_ counts the bytes consumed, so the position is that of the last byte taken. Callers
    // that have only looked at the offending byte use peek_error instead.
    error_index_ = index_;
    message_ = message;
    return false;
}

// For a byte that was looked at but not eaten: adding one makes the position cover it. At the end
// of the text there is no such byte, and the minimum keeps the position at the text's length.
bool TextReader::peek_error(std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    error_index_ = std::min(index_ + 1, text_.size());
    message_ = message;
    return false;
}

// For a value that is valid JSON but of the wrong kind or content. The position stays open until
// fix_position is called; without that call take_error uses wherever the cursor has got to by
// then.
bool TextReader::shape_error(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    message_ = std::move(message);
    return false;
}

// Settles the position at the current cursor. If an earlier error is still without a position,
// that one is kept and receives this position.
bool TextReader::shape_error_here(std::string message) {
    shape_error(std::move(message));
    fix_position();
    return false;
}

// Does nothing when there is no error or its position is already known, so repeated calls do not
// move it.
void TextReader::fix_position() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        error_index_ = index_;
    }
}

Error TextReader::take_error() {
    const std::size_t at = positioned_ ? error_index_ : index_;
    std::size_t line = 1;
    const char* p = text_.data();
    const char* line_start = p;
    // The search stops at the error position, so newlines behind it are not counted. An error
    // directly after a newline gives column 0.
    while (const void* nl = std::memchr(line_start, '\n', at - static_cast<std::size_t>(line_start - p))) {
        ++line;
        line_start = static_cast<const char*>(nl) + 1;
    }
    std::string text = std::move(message_);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(at - static_cast<std::size_t>(line_start - p));
    return Error(std::move(text));
}

// ---- scalars -----------------------------------------------------------------------------------

bool TextReader::ident(std::string_view rest) {
    // The caller has already eaten the first letter, as in ident("ull"). What follows the word is
    // not looked at: in "nullx" the x is left for the next separator check or finish to refuse.
    for (char expected : rest) {
        if (index_ >= text_.size()) return error(kEofValue);
        // The byte is consumed before the comparison, so the error position includes the one that
        // did not match.
        if (text_[index_++] != expected) return error(kExpectedIdent);
    }
    return true;
}

// After the sign (eaten when negative). The token is validated here byte by byte so that the
// error positions follow the reference; the conversion of a float is std::from_chars on the
// validated token, which rounds correctly.
bool TextReader::parse_number(bool positive, Number& out) {
    const std::size_t n = text_.size();
    // Steps back over the eaten minus sign so that the token handed to std::from_chars includes
    // it.
    const std::size_t start = positive ? index_ : index_ - 1;
    if (index_ >= n) return error(kEofValue);
    char c = text_[index_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero = false;
    if (c == '0') {
        // JSON allows no leading zeros, so "01" is refused here, while "0", "0.5" and "0e1" go on.
        if (index_ < n && is_digit(text_[index_])) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        nonzero = true;
        while (index_ < n && is_digit(text_[index_])) {
            const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
            // Tests significand * 10 + digit against the 64-bit maximum without overflowing.
            // 18446744073709551615 passes, since the first 19 digits equal (max - 5) / 10; with a
            // final 6 the bound is one lower and the number becomes a double.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                // Past 64 bits the whole token is read as a double.
                is_float = true;
                while (index_ < n && is_digit(text_[index_]))
                    ++index_;
                break;
            }
            significand = significand * 10 + digit;
            ++index_;
        }
    } else {
        return error(kInvalidNumber);
    }
    // Digits and decimal exponent for the exact fast path below, while they fit 53 bits.
    std::uint64_t mantissa = significand;
    bool exact = !is_float && significand <= kMaxExactMantissa;
    int scale = 0;
    if (index_ < n && text_[index_] == '.') {
        is_float = true;
        const std::size_t digits = ++index_;
        while (index_ < n && is_digit(text_[index_])) {
            const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
            // Remembers whether the number has a digit other than 0, since zero stays zero however
            // large its exponent is.
            nonzero = nonzero || digit != 0;
            // Takes the fraction digits into the mantissa and counts them in `scale`: 3.25 goes
            // from 3 to 32 to 325 with scale -2. Once a digit does not fit, `exact` stays false
            // and std::from_chars does the conversion.
            if (exact && mantissa <= (kMaxExactMantissa - digit) / 10) {
                mantissa = mantissa * 10 + digit;
                --scale;
            } else {
                exact = false;
            }
            ++index_;
        }
        // At least one digit has to follow the point. "1." at the end of the text is an EOF error,
        // "1.x" an invalid number.
        if (index_ == digits) return peek_error(index_ < n ? kInvalidNumber : kEofValue);
    }
    if (index_ < n && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        bool positive_exp = true;
        if (index_ < n && (text_[index_] == '+' || text_[index_] == '-'))
            positive_exp = text_[index_++] == '+';
        if (index_ >= n) return error(kEofValue);
        c = text_[index_++];
        // The exponent needs a digit too, after its optional sign. The byte is already consumed,
        // hence error rather than peek_error.
        if (!is_digit(c)) return error(kInvalidNumber);
        std::int32_t exponent = c - '0';
        while (index_ < n && is_digit(text_[index_])) {
            const int digit = text_[index_] - '0';
            if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                // An exponent beyond 32 bits: infinite unless the digits are all zero or it is negative.
                if (nonzero && positive_exp) return error(kNumberOutOfRange);
                // The remaining digits still have to be consumed, or the caller would find them
                // where it expects a separator.
                while (index_ < n && is_digit(text_[index_]))
                    ++index_;
                out = Number::of_f64(positive ? 0.0 : -0.0);
                return true;
            }
            exponent = exponent * 10 + digit;
            ++index_;
        }
        scale = positive_exp ? scale + std::min(exponent, 1000) : scale - std::min(exponent, 1000);
    }
    if (!is_float) {
        if (positive) {
            out = Number::of_u64(significand);
        } else if (significand == 0) {
            // An integer cannot hold negative zero, so "-0" becomes a double to keep its sign.
            out = Number::of_f64(-0.0);
        } else if (significand <= (std::uint64_t{1} << 63)) {
            // Negates in unsigned arithmetic, because 2^63 has no positive int64 counterpart to
            // negate. So -9223372036854775808 is still an I64, while a magnitude one larger goes
            // to the double branch below.
            out = Number::of_i64(static_cast<std::int64_t>(~significand + 1));
        } else {
            out = Number::of_f64(-static_cast<double>(significand));
        }
        return true;
    }
    if (exact && scale >= -kMaxExactPower && scale <= kMaxExactPower) {
        // Both the digits and the power of ten are exact doubles, so one multiplication or
        // division rounds correctly (Clinger's fast path); most numbers in practice take it.
        double d = static_cast<double>(mantissa);
        // A negative scale divides because 10^-k is not exact as a double. 3.25 is computed as 325
        // / 100, and 1.5e3 as 15 * 100 with scale -1 + 3 = 2.
        d = scale < 0 ? d / kPowersOfTen[-scale] : d * kPowersOfTen[scale];
        out = Number::of_f64(positive ? d : -d);
        return true;
    }
    const std::string_view token = text_.substr(start, index_ - start);
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // std::from_chars leaves `d` unmodified in this case, so underflow has to set the signed zero
    // itself.
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude_above_one(token)) return error(kNumberOutOfRange);
        d = positive ? 0.0 : -0.0;
    }
    if (!std::isfinite(d)) return error(kNumberOutOfRange);
    out = Number::of_f64(d);
    return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
    if (index_ + 4 > text_.size()) {
        // With fewer than four bytes left the cursor goes to the end, so the error is placed there
        // and not at the escape.
        index_ = text_.size();
        return error(kEofString);
    }
    unsigned value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = percent::hex_value(text_[index_ + static_cast<std::size_t>(k)]);
        ok = ok && h >= 0;
        // A non-digit gives a negative `h`; masking it keeps the shift well defined, and `ok`
        // carries the failure.
        value = (value << 4) | static_cast<unsigned>(h & 0xF);
    }
    // The error is raised only after the four bytes are consumed, so its position is behind the
    // escape whichever digit was wrong.
    index_ += 4;
    if (!ok) return error(kInvalidEscape);
    out = static_cast<std::uint16_t>(value);
    return true;
}

// The backslash has been consumed by the caller. The decoded character is appended to `out`; what
// was there before stays.
bool TextReader::parse_escape(std::string& out) {
    if (index_ >= text_.size()) return error(kEofString);
    const char c = text_[index_++];
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return error(kInvalidEscape);
    }
    std::uint16_t first = 0;
    if (!decode_hex(first)) return false;
    // A trailing surrogate cannot come first, as there is nothing for it to complete.
    if (first >= 0xDC00 && first <= 0xDFFF) return error(kLoneSurrogate);
    std::uint32_t code = first;
    if (first >= 0xD800 && first <= 0xDBFF) {
        // A leading surrogate must be followed at once by the escape of a trailing one.
        if (index_ >= text_.size()) return error(kEofString);
        // The byte is only looked at, not consumed, so the reported position stays at the end of
        // the first escape.
        if (text_[index_] != '\\') return error(kUnexpectedEndOfHex);
        ++index_;
        if (index_ >= text_.size()) return error(kEofString);
        if (text_[index_] != 'u') return error(kUnexpectedEndOfHex);
        ++index_;
        std::uint16_t second = 0;
        if (!decode_hex(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error(kLoneSurrogate);
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. Having checked both ranges, the result lies between 0x10000 and 0x10FFFF.
        code = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00u);
    }
    append_utf8(out, code);
    return true;
}

// After the opening quote; appends the decoded text. Invalid UTF-8 is reported only once the
// closing quote is reached, as the reference validates the finished string.
bool TextReader::parse_str(std::string& out) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    // Kept as a flag so that an unterminated string, a control byte or a wrong escape later in the
    // text is reported in preference to the encoding.
    bool bad = false;
    bool sized = false;  // a string without escapes is appended in one piece and needs no sizing
    while (true) {
        const std::size_t start = index_;
        bool high = false;
        const std::size_t stop = scan_string(p, start, n, high);
        // Validating run by run is enough: a backslash is ASCII and cannot stand inside a
        // multi-byte sequence, so one that is split by an escape is invalid already.
        if (high && !bad && !valid_utf8(reinterpret_cast<const unsigned char*>(p + start), stop - start))
            bad = true;
        index_ = stop;
        if (stop == n) return error(kEofString);
        const char c = p[stop];
        if (c == '"') {
            out.append(p + start, stop - start);
            ++index_;
            if (bad) return error(kInvalidUnicode);
            return true;
        }
        if (c == '\\') {
            if (!sized) {
                // Growing piece by piece would copy a long text several times over.
                sized = true;
                // Measures from the start of this run to the closing quote, once per string. For
                // a\nb, written with an escape, that reserves 4 bytes for 3 decoded ones.
                out.reserve(out.size() + (string_end(p, stop, n) - start));
            }
            out.append(p + start, stop - start);
            ++index_;
            if (!parse_escape(out)) return false;
            continue;
        }
        // The control byte is consumed so that the error position covers it.
        ++index_;
        return error(kControlCharacter);
    }
}

// Avoids a copy where it can: without escapes the view points into the input text, otherwise into
// scratch_. In the second case it holds only until scratch_ is next written, by another call of
// this method or by invalid_type_here.
bool TextReader::parse_str_view(std::string_view& out) {
    const char* p = text_.data();
    const std::size_t start = index_;
    bool high = false;
    const std::size_t stop = scan_string(p, start, text_.size(), high);
    if (stop < text_.size() && p[stop] == '"') {
        index_ = stop + 1;
        if (high && !valid_utf8(reinterpret_cast<const unsigned char*>(p + start), stop - start))
            return error(kInvalidUnicode);
        out = text_.substr(start, stop - start);
        return true;
    }
    // index_ has not moved yet, so parse_str reads the string again from its first byte and also
    // reports whatever error ended the scan.
    scratch_.clear();
    if (!parse_str(scratch_)) return false;
    out = scratch_;
    return true;
}

// Follows the same loop as parse_str but stores nothing, so it needs neither a buffer nor sizing.
bool TextReader::ignore_str() {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    bool bad = false;
    while (true) {
        const std::size_t start = index_;
        bool high = false;
        const std::size_t stop = scan_string(p, start, n, high);
        if (high && !bad && !valid_utf8(reinterpret_cast<const unsigned char*>(p + start), stop - start))
            bad = true;
        index_ = stop;
        if (stop == n) return error(kEofString);
        const char c = p[stop];
        if (c == '"') {
            ++index_;
            if (bad) return error(kInvalidUnicode);
            return true;
        }
        if (c != '\\') return error(kControlCharacter);  // the skipper does not consume it
        ++index_;
        if (index_ >= n) return error(kEofString);
        switch (p[index_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                // Surrogates are not paired up in a value that is only passed over.
                std::uint16_t unused = 0;
                // The four digits are still checked, although their value is dropped.
                if (!decode_hex(unused)) return false;
                break;
            }
            default:
                return error(kInvalidEscape);
        }
    }
}

// A number that is only passed over: its syntax is checked, its range is not.
bool TextReader::ignore_number() {
    const std::size_t n = text_.size();
    // At the end of the text this yields a null character without moving the cursor. As that is no
    // digit, the number is reported as invalid rather than as EOF.
    auto next_or_null = [&]() -> char { return index_ < n ? text_[index_++] : '\0'; };
    auto peek_digit = [&] { return index_ < n && is_digit(text_[index_]); };
    // The caller has already eaten a minus sign, so a digit has to come first.
    const char c = next_or_null();
    if (c == '0') {
        if (peek_digit()) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (peek_digit())
            ++index_;
    } else {
        return error(kInvalidNumber);
    }
    if (index_ < n && text_[index_] == '.') {
        ++index_;
        // Unlike parse_number, this reports an invalid number even when the text ends right after
        // the point.
        if (!peek_digit()) return peek_error(kInvalidNumber);
        while (peek_digit())
            ++index_;
    }
    if (index_ < n && (text_[index_] == 'e' || text_[index_] == 'E')) {
        ++index_;
        if (index_ < n && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (!is_digit(next_or_null())) return error(kInvalidNumber);
        while (peek_digit())
            ++index_;
    }
    return true;
}

// ---- value readers -----------------------------------------------------------------------------

bool TextReader::read_string(std::string& out) {
    // The whitespace before the value is passed here, so callers need not do so.
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c != '"') return invalid_type_here("a string");
    eat();
    // Cleared only once the opening quote is seen, so a value of another type leaves `out` as it
    // was. A string that fails halfway leaves its partial text there.
    out.clear();
    return parse_str(out);
}

// The view has the lifetime described at parse_str_view: use or copy it before the next string is
// read. `expected` is what a type error says was wanted.
bool TextReader::read_identifier(std::string_view& out, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c != '"') return invalid_type_here(expected);
    eat();
    return parse_str_view(out);
}

bool TextReader::read_bool(bool& out) {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c == 't') {
        eat();
        // Set before the rest of the word is checked, so `out` means something only when true is
        // returned.
        out = true;
        return ident("rue");
    }
    if (c == 'f') {
        eat();
        out = false;
        return ident("alse");
    }
    return invalid_type_here("a boolean");
}

// Accepts whatever number is there: 1.5 succeeds with kind F64, and integers come out as U64 or,
// when negative, I64. Whether the kind and range fit is for the caller to decide.
bool TextReader::read_integer(Number& out, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c == '-') {
        eat();
        return parse_number(false, out);
    }
    if (c >= '0' && c <= '9') return parse_number(true, out);
    return invalid_type_here(expected);
}

// Consumes the null only if there is one. At another value or at the end of the text it succeeds
// with `is_null` false, and the next reader deals with what follows.
bool TextReader::read_null_if_present(bool& is_null) {
    is_null = false;
    if (peek_ws() != 'n') return true;
    eat();
    if (!ident("ull")) return false;
    is_null = true;
    return true;
}

bool TextReader::read_unit() {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c != 'n') return invalid_type_here("unit");
    eat();
    return ident("ull");
}

// Reads the unexpected value in order to describe it. If that value is itself malformed, its
// syntax error is reported instead of the type mismatch. Scalars are consumed; arrays and objects
// are named without being entered.
bool TextReader::invalid_type_here(std::string_view expected) {
    const int c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    std::string found;
    switch (c) {
        case 'n':
            eat();
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number number;
            const bool positive = c != '-';
            if (!positive) eat();
            if (!parse_number(positive, number)) return false;
            found = describe_number(number);
            break;
        }
        case '"':
            eat();
            // Overwrites scratch_, so a key view that points there does not survive this call.
            scratch_.clear();
            if (!parse_str(scratch_)) return false;
            found = describe_string(scratch_);
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            return peek_error(kExpectedValue);
    }
    // For a scalar the position is now behind the value; for a container it is still in front of
    // the bracket.
    return shape_error_here(invalid_type(found, expected));
}

// ---- containers --------------------------------------------------------------------------------

bool TextReader::enter() {
    // The budget counts down and the container that brings it to zero is refused, so a start value
    // of n permits n - 1 nested ones. read_value calls this before eating the bracket, which lets
    // peek_error point at it, and calls leave() when the container closes.
    if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
    return true;
}

// Called before each element with `first` true at the start and the opening bracket already eaten.
// At `]` it sets `has` to false but leaves the bracket for end_seq. When `has` is true the cursor
// stands at the element itself.
bool TextReader::has_next_element(bool& first, bool& has) {
    int c = peek_ws();
    if (c < 0) return peek_error(kEofList);
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return peek_error(kExpectedListCommaOrEnd);
    eat();
    // A comma promises another element, so "[1,]" is refused here rather than taken as the end.
    c = peek_ws();
    if (c == ']') return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofValue);
    has = true;
    return true;
}

// The counterpart of has_next_element for objects: also reads the key, after which the caller
// calls colon() and then reads the value. `key` may point into scratch_, so it has to be used
// before the value is read.
bool TextReader::next_key(bool& first, std::string_view& key, bool& has) {
    int c = peek_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    // Only a comma after a member is a separator. In "{,}" it falls to the next branch, which
    // clears `first`, and then fails below because it is no quote.
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) return peek_error(kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        return peek_error(kEofObject);
    }
    if (c == '"') {
        eat();
        has = true;
        return parse_str_view(key);
    }
    if (c == '}') return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofValue);
    return peek_error(kKeyMustBeString);
}

bool TextReader::colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    return peek_error(c < 0 ? kEofObject : kExpectedColon);
}

// `ok` tells whether the elements were read without error. Even when it is false the cursor moves
// over the bracket or comma, which matters for a shape error without a position: it takes its
// position from the cursor later.
bool TextReader::end_seq(bool ok) {
    const int c = peek_ws();
    if (c == ']') {
        eat();
        return ok;
    }
    if (c == ',') {
        eat();
        const int next = peek_ws();
        // The earlier error stands; reporting the comma would add nothing.
        if (!ok) return false;
        return peek_error(next == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (!ok) return false;
    return peek_error(c < 0 ? kEofList : kTrailingCharacters);
}

// Works as end_seq does, except that a comma is left in place and reported as a trailing comma
// whatever follows it.
bool TextReader::end_map(bool ok) {
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return ok;
    }
    if (!ok) return false;
    if (c == ',') return peek_error(kTrailingComma);
    return peek_error(c < 0 ? kEofObject : kTrailingCharacters);
}

// Whitespace after the value is allowed, anything else is not.
bool TextReader::finish() {
    if (peek_ws() >= 0) return peek_error(kTrailingCharacters);
    return true;
}

// Checks syntax while passing over one value, with a string of brackets in place of recursion.
// Numbers are not range-checked, surrogates are not paired, and the depth budget of enter() is not
// used.
bool TextReader::skip_value() {
    std::string open;  // '[' or '{' for each container being passed over; no depth limit
    while (true) {
        const int c = peek_ws();
        bool opened = false;
        switch (c) {
            case -1:
                return peek_error(kEofValue);
            case 'n':
                eat();
                if (!ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!ignore_number()) return false;
                break;
            case '"':
                eat();
                if (!ignore_str()) return false;
                break;
            case '[':
            case '{':
                eat();
                open += static_cast<char>(c);
                opened = true;
                break;
            default:
                if (c >= '0' && c <= '9') {
                    if (!ignore_number()) return false;
                    break;
                }
                return peek_error(kExpectedValue);
        }
        // A scalar outside of containers is the whole value. Beyond this point `open` is never
        // empty when its last bracket is read.
        if (!opened && open.empty()) return true;
        // After a finished value a comma or the closing bracket may come; directly after an
        // opening bracket only the closing one or the first entry may.
        bool accept_comma = !opened;
        while (true) {
            // Closes as many containers as end here. In [[1]] the first ] leaves one bracket open
            // and sets accept_comma, as the inner array is now a finished value of the outer one;
            // the second ] empties `open` and returns.
            const char frame = open.back();
            const int d = peek_ws();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat();
                open.pop_back();
                if (open.empty()) return true;
                accept_comma = true;
                continue;
            }
            if (d < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
            if (accept_comma)
                return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
            // Just opened and not empty: the first entry starts here, and nothing has been eaten
            // of it.
            break;
        }
        // In an object a key and a colon come before each value, both after the opening brace and
        // after a comma. In an array the outer loop goes straight to the value, so "[1,]" fails
        // there as an expected value.
        if (open.back() == '{') {
            int k = peek_ws();
            if (k == '"') {
                eat();
                if (!ignore_str()) return false;
            } else {
                return peek_error(k < 0 ? kEofObject : kKeyMustBeString);
            }
            k = peek_ws();
            if (k != ':') return peek_error(k < 0 ? kEofObject : kExpectedColon);
            eat();
        }
    }
}

// Nesting is tracked in `frames`, so deep input uses heap memory rather than the call stack. `out`
// is assigned only when the outermost value is finished; a failed read leaves it unchanged.
bool TextReader::read_value(Value& out) {
    // Containers being read: arrays collect their elements on `values`, objects their members on
    // `members`; `start` is where the container's own entries begin.
    // Finished values are constructed where they belong, never assigned, and each element is moved
    // once more when its container closes.
    thread_local ReadScratch shared;
    ReadScratch own;
    // A raw value read while another read_value runs on this thread (never today) gets its own.
    ReadScratch& scratch = shared.busy ? own : shared;
    scratch.busy = true;
    // Runs on every way out, so a failed read also drops its half-built entries and frees the
    // scratch for the next one. It is declared after `own` and therefore destroyed before it.
    struct Release {
        ReadScratch& s;
        ~Release() {
            trim(s.frames);
            trim(s.values);
            trim(s.members);
            s.busy = false;
        }
    } release{scratch};
    auto& frames = scratch.frames;
    auto& values = scratch.values;
    auto& members = scratch.members;
    bool done = false;
    // Puts a finished value where it belongs: into `out` when no container is open, onto `values`
    // for an array, or into the latest member for an object.
    auto place = [&](auto&& made) {
        if (frames.empty()) {
            out = Value(std::forward<decltype(made)>(made));
            done = true;
        } else if (!frames.back().object) {
            values.emplace_back(std::forward<decltype(made)>(made));
        } else {
            // The member was pushed with its key and a null value when the key was read; the value is
            // built over that null rather than assigned to it.
            Value& slot = members.back().value;
            slot.~Value();
            new (&slot) Value(std::forward<decltype(made)>(made));
        }
    };
    auto begin_member = [&]() {
        // The entry is added first so that the key is decoded straight into it, without a
        // temporary string.
        members.emplace_back();
        return parse_str(members.back().key) && colon();
    };
    while (true) {
        int c = peek_ws();
        switch (c) {
            case -1:
                return peek_error(kEofValue);
            case 'n':
                eat();
                if (!ident("ull")) return false;
                place(nullptr);
                break;
            case 't':
                eat();
                if (!ident("rue")) return false;
                place(true);
                break;
            case 'f':
                eat();
                if (!ident("alse")) return false;
                place(false);
                break;
            case '"': {
                eat();
                std::string s;
                if (!parse_str(s)) return false;
                place(std::move(s));
                break;
            }
            case '[':
                if (!enter()) return false;
                eat();
                c = peek_ws();
                if (c < 0) return peek_error(kEofList);
                // An empty container never gets a frame; it is placed as a finished value, just
                // like a scalar. That is also why its depth is given back at once.
                if (c == ']') {
                    eat();
                    leave();
                    place(Array());
                    break;
                }
                // Entries from this index on belong to the new array. `continue` passes over the
                // separator loop, because an element comes next.
                frames.push_back(ReadFrame{false, values.size()});
                continue;
            case '{':
                if (!enter()) return false;
                eat();
                c = peek_ws();
                if (c < 0) return peek_error(kEofObject);
                if (c == '}') {
                    eat();
                    leave();
                    place(Object());
                    break;
                }
                if (c != '"') return peek_error(kKeyMustBeString);
                eat();
                // The frame is pushed before the first member is added, so `start` includes that
                // member.
                frames.push_back(ReadFrame{true, members.size()});
                if (!begin_member()) return false;
                continue;
            default: {
                if (c != '-' && !is_digit(static_cast<char>(c))) return peek_error(kExpectedValue);
                const bool positive = c != '-';
                if (!positive) eat();
                Number number;
                if (!parse_number(positive, number)) return false;
                // Keeps the number's own kind, so a large U64 does not lose digits by way of a
                // double.
                switch (number.kind) {
                    case Number::Kind::U64:
                        place(number.u);
                        break;
                    case Number::Kind::I64:
                        place(number.i);
                        break;
                    case Number::Kind::F64:
                        place(number.f);
                        break;
                }
                break;
            }
        }
        // After a value: separators, and every container that ends right here.
        while (true) {
            // Tested on each round, because closing the outermost container below finishes the
            // read as well.
            if (done) return true;
            const ReadFrame frame = frames.back();
            c = peek_ws();
            if (!frame.object) {
                if (c == ',') {
                    eat();
                    c = peek_ws();
                    if (c == ']') return peek_error(kTrailingComma);
                    if (c < 0) return peek_error(kEofValue);
                    break;
                }
                if (c != ']') return peek_error(c < 0 ? kEofList : kExpectedListCommaOrEnd);
                eat();
                leave();
                const auto first = values.begin() + static_cast<std::ptrdiff_t>(frame.start);
                // The innermost array's elements are the tail of `values`. For [1,[2,3]] the stack
                // holds 1, 2, 3 with start 1 when the inner array closes: 2 and 3 move out, 1
                // stays, and the new array is pushed behind it.
                Array items(std::make_move_iterator(first), std::make_move_iterator(values.end()));
                values.erase(first, values.end());
                // The frame has to go before place is called, which looks at the last frame to
                // find the parent.
                frames.pop_back();
                place(std::move(items));
                // The closed container is now a value of its parent, so the same separator checks
                // apply again one level up.
                continue;
            }
            if (c == ',') {
                eat();
                c = peek_ws();
                if (c == '"') {
                    eat();
                    if (!begin_member()) return false;
                    break;
                }
                if (c == '}') return peek_error(kTrailingComma);
                return peek_error(c < 0 ? kEofValue : kKeyMustBeString);
            }
            if (c != '}') return peek_error(c < 0 ? kEofObject : kExpectedObjectCommaOrEnd);
            eat();
            leave();
            // The members from frame.start on belong to this object. They have to be off the stack
            // before place runs, since for a parent object it fills members.back(), which must
            // then be the parent's own pending member.
            Object object = Object::from_range(members, frame.start);
            frames.pop_back();
            place(std::move(object));
        }
    }
}

}  // namespace detail

// Accepts exactly one value with optional whitespace around it. finish() runs only if the value
// was read, and the error text is built only on failure.
Result<Value> parse(std::string_view text) {
    detail::TextReader reader(text);
    Value value;
    if (!reader.read_value(value) || !reader.finish()) return fail(reader.take_error());
    return value;
}

}  // namespace velmoran::json
