/*
 * Turns the bytes of a web body into UTF-8, first choosing an encoding and then running one
 * decoder. body_encoding looks for a byte-order mark, then a charset in the content type, then for
 * HTML a charset near the start of the page, and falls back to UTF-8. decode picks the decoder;
 * the multi-byte ones read through Input, which lets them hand back bytes, and write through
 * append_utf8. Malformed input does not stop a decoder: it becomes U+FFFD and reading goes on.
 */
#include "web/encoding.h"

#include <algorithm>

#include "base/utf8.h"
#include "web/encoding_tables.h"

namespace velmoran::web {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kEnd = -1;  // the end of the input, read like a byte

// Each trailing byte carries six bits and the first byte the rest: U+20AC becomes E2 82 AC.
// Nothing is checked here, so callers must not pass surrogates or values above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Both ends count. kEnd is -1 and so falls outside every byte range, which lets decoders test a
// byte before they have ruled out the end.
bool in(int b, int low, int high) {
    return b >= low && b <= high;
}

bool ascii(int b) {
    return in(b, 0x00, 0x7F);
}

// The input as the decoders read it: one byte at a time, the end as kEnd (read as often as asked),
// and bytes just read handed back to be read again.
class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    int next() {
        if (at_ >= bytes_.size()) return kEnd;
        // Without the cast, a byte of 0xFF in a signed char would read as -1, the same as kEnd.
        return static_cast<unsigned char>(bytes_[at_++]);
    }
    // Gives back the last `count` bytes read; the end is never given back, it stays.
    void back(std::size_t count) { at_ -= count; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Input input(bytes);
    char32_t code_point = 0;
    // needed is how many trailing bytes the lead asks for, seen how many have come, and lower and
    // upper bound the next one. For E2 82 AC, needed is 2 and code_point goes 0x2, 0x82, 0x20AC.
    int needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
    for (;;) {
        const int b = input.next();
        if (b == kEnd) {
            if (needed) append_utf8(out, kReplacement);
            return out;
        }
        if (needed == 0) {
            if (ascii(b)) {
                out.push_back(static_cast<char>(b));
            } else if (in(b, 0xC2, 0xDF)) {
                needed = 1;
                code_point = b & 0x1F;
            } else if (in(b, 0xE0, 0xEF)) {
                // After E0 a byte below A0 would make an overlong form, and after ED a byte above
                // 9F would make a surrogate.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                code_point = b & 0xF;
            } else if (in(b, 0xF0, 0xF4)) {
                // After F0 a byte below 90 would be overlong, and after F4 a byte above 8F would
                // go past U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = b & 0x7;
            } else {
                // A stray trailing byte, C0 and C1 (which could only start overlong forms) and F5
                // upwards cost one replacement each.
                append_utf8(out, kReplacement);
            }
            continue;
        }
        if (!in(b, lower, upper)) {
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            // The byte that broke the sequence may start a new one, so it is read again with the
            // state reset: E2 41 gives U+FFFD and then "A".
            input.back(1);
            append_utf8(out, kReplacement);
            continue;
        }
        // The narrowed bounds apply to the second byte only.
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (b & 0x3F);
        if (++seen != needed) continue;
        append_utf8(out, code_point);
        code_point = 0;
        needed = seen = 0;
    }
}

// index has one place for each byte from 0x80 to 0xFF; a zero there marks a byte without a
// character.
std::string decode_single_byte(const char16_t* index, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        const char16_t c = index[b - 0x80];
        append_utf8(out, c ? c : kReplacement);
    }
    return out;
}

// Within a range the code points rise in step with the pointers, so a result is the range's first
// code point plus the distance from its first pointer. The two tables run in parallel and share
// the index i.
std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
    if (pointer == 7457) return 0xE7C7;
    const auto* begin = tables::kGb18030RangePointers;
    const auto* end = begin + std::size(tables::kGb18030RangePointers);
    // The last range that starts at or below the pointer.
    const auto* at = std::upper_bound(begin, end, pointer) - 1;
    const std::size_t i = static_cast<std::size_t>(at - begin);
    return tables::kGb18030RangeCodePoints[i] + pointer - *at;
}

std::string decode_gb18030(std::string_view bytes) {
    std::string out;
    Input input(bytes);
    // The bytes of an open sequence, zero while not yet read; a zero cannot be mistaken for a
    // stored byte, as those are 0x30 or higher. The loop tests third, then second, then first, so
    // the longest open sequence is handled first.
    int first = 0, second = 0, third = 0;
    for (;;) {
        const int b = input.next();
        if (b == kEnd) {
            if (first || second || third) append_utf8(out, kReplacement);
            return out;
        }
        if (third) {
            // The four bytes are digits in bases 126, 10, 126 and 10, counted from 0x81 or 0x30:
            // 81 30 82 31 gives (0 * 126 + 1) * 10 + 1 = 11.
            std::optional<char32_t> code_point;
            if (in(b, 0x30, 0x39))
                code_point = gb18030_ranges_code_point(static_cast<std::uint32_t>(
                    (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30));
            first = second = third = 0;
            if (!code_point) {
                input.back(3);  // the lead goes with the error; the three bytes after it are read again
                append_utf8(out, kReplacement);
                continue;
            }
            append_utf8(out, *code_point);
            continue;
        }
        if (second) {
            if (in(b, 0x81, 0xFE)) {
                third = b;
                continue;
            }
            // Only the lead is used up by the error: 81 30 41 gives U+FFFD, "0" and "A".
            input.back(2);
            first = second = 0;
            append_utf8(out, kReplacement);
            continue;
        }
        if (first) {
            // A digit opens the four-byte form. Trails of two-byte pairs start at 0x40, so the two
            // forms cannot be confused.
            if (in(b, 0x30, 0x39)) {
                second = b;
                continue;
            }
            const int lead = first;
            first = 0;
            // 0x7F is no trail byte, so the offset grows by one after it and the columns stay
            // without a gap: 0x7E is column 62, 0x80 is column 63, and 0xFE is column 189, the
            // last of 190.
            const int offset = b < 0x7F ? 0x40 : 0x41;
            char32_t code_point = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE))
                code_point = tables::kGb18030[(lead - 0x81) * 190 + (b - offset)];
            if (!code_point) {
                // An ASCII byte after a bad lead is kept as text, so that a stray lead cannot
                // swallow a quote or a "<". Other bytes go with the error.
                if (ascii(b)) input.back(1);
                append_utf8(out, kReplacement);
                continue;
            }
            append_utf8(out, code_point);
            continue;
        }
        if (ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x80) {
            append_utf8(out, 0x20AC);
        } else if (in(b, 0x81, 0xFE)) {
            first = b;
        } else {
            append_utf8(out, kReplacement);
        }
    }
}

// What a pair's second byte came to: text, an error, or an error after which the byte is read again on
// its own.
enum class Trail { Taken, Error, ErrorReadAgain };

// The loop the lead-and-trail decoders share. `pair(lead, byte, out)` writes the text of a pair; a byte
// outside a pair that is not ASCII goes to `single(byte, out)`, which writes its text and answers false,
// or answers true when it leads a pair. A pair left open at the end is an error.
template <class Pair, class Single>
std::string decode_pairs(std::string_view bytes, Pair pair, Single single) {
    std::string out;
    Input input(bytes);
    int lead = 0;
    for (;;) {
        const int b = input.next();
        if (b == kEnd) {
            if (lead) append_utf8(out, kReplacement);
            return out;
        }
        if (lead) {
            const int l = lead;
            // Cleared before the pair is decoded, so that a byte handed back is read on its own
            // and not as a trail once more.
            lead = 0;
            const Trail trail = pair(l, b, out);
            // Only the second byte goes back, never the lead, so each error still moves the loop
            // forward.
            if (trail == Trail::ErrorReadAgain) input.back(1);
            if (trail != Trail::Taken) append_utf8(out, kReplacement);
        } else if (ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (single(b, out)) {
            lead = b;
        }
    }
}

// A pair whose code point is none (zero) is an error.
Trail code_point_or_error(std::string& out, char32_t code_point, bool read_again) {
    if (code_point) {
        append_utf8(out, code_point);
        return Trail::Taken;
    }
    return read_again ? Trail::ErrorReadAgain : Trail::Error;
}

// A byte that leads a pair when it is in [low, high], and an error otherwise.
auto leads_in(int low, int high) {
    // The bounds are captured by value because the lambda outlives this call.
    return [low, high](int b, std::string& out) {
        if (in(b, low, high)) return true;
        append_utf8(out, kReplacement);
        return false;
    };
}

std::string decode_big5(std::string_view bytes) {
    auto pair = [](int lead, int b, std::string& out) {
        // The trails form two blocks, and the larger offset closes the gap between them: 0x7E is
        // column 62, 0xA1 is column 63, and 0xFE is column 156, the last of 157.
        const int offset = b < 0x7F ? 0x40 : 0x62;
        // Stays -1 for a trail outside both blocks; that matches no entry of kCombined and ends as
        // an error.
        int pointer = -1;
        if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) pointer = (lead - 0x81) * 157 + (b - offset);
        // Four pointers stand for a letter and a combining mark.
        static constexpr struct {
            int pointer;
            char32_t letter, mark;
        } kCombined[] = {
            {1133, 0x00CA, 0x0304}, {1135, 0x00CA, 0x030C}, {1164, 0x00EA, 0x0304}, {1166, 0x00EA, 0x030C}};
        // Handled before the table, whose entries give a single code point. 88 62 has pointer 7 *
        // 157 + 34 = 1133 and gives U+00CA U+0304.
        for (const auto& c : kCombined)
            if (pointer == c.pointer) {
                append_utf8(out, c.letter);
                append_utf8(out, c.mark);
                return Trail::Taken;
            }
        return code_point_or_error(out, pointer >= 0 ? tables::kBig5[pointer] : 0, ascii(b));
    };
    return decode_pairs(bytes, pair, leads_in(0x81, 0xFE));
}

std::string decode_euc_jp(std::string_view bytes) {
    std::string out;
    Input input(bytes);
    int lead = 0;
    // True while the open pair belongs to the three-byte form that starts with 8F.
    bool jis0212 = false;
    for (;;) {
        const int b = input.next();
        if (b == kEnd) {
            if (lead) append_utf8(out, kReplacement);
            return out;
        }
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            lead = 0;
            // 8E and one more byte make a half-width katakana: 8E B1 gives U+FF71.
            append_utf8(out, 0xFF61 - 0xA1 + b);
            continue;
        }
        if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            jis0212 = true;
            // The second byte of the three-byte form takes the place of the lead, so the third
            // completes an ordinary pair and only the flag changes the table.
            lead = b;
            continue;
        }
        if (lead) {
            const int l = lead;
            lead = 0;
            char32_t code_point = 0;
            if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
                // Both tables are grids of 94 columns: A4 A2 gives 3 * 94 + 1 = 283.
                const int pointer = (l - 0xA1) * 94 + (b - 0xA1);
                code_point = jis0212 ? tables::kJis0212[pointer] : tables::kJis0208[pointer];
            }
            // Cleared after an error too, otherwise the next two-byte pair would be looked up in
            // the wrong table.
            jis0212 = false;
            // A byte outside the trail range is read again, ASCII or not. One inside it goes with
            // the pair, even when its place in the table is empty.
            if (!in(b, 0xA1, 0xFE)) input.back(1);
            append_utf8(out, code_point ? code_point : kReplacement);
            continue;
        }
        if (ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
            lead = b;
        } else {
            append_utf8(out, kReplacement);
        }
    }
}

std::string decode_iso_2022_jp(std::string_view bytes) {
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    std::string out;
    Input input(bytes);
    // state says how the next byte is read; output_state remembers the character set that the last
    // good escape chose, to go back to after a broken one.
    State state = State::Ascii, output_state = State::Ascii;
    int lead = 0;
    // True right after a good escape, until a byte is read as text or an escape fails.
    bool output = false;
    auto error = [&] { append_utf8(out, kReplacement); };
    for (;;) {
        const int b = input.next();
        switch (state) {
            case State::Ascii:
            case State::Roman:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    break;
                }
                if (b == kEnd) return out;
                output = false;
                // Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
                // overline.
                if (state == State::Roman && b == 0x5C) {
                    append_utf8(out, 0x00A5);
                } else if (state == State::Roman && b == 0x7E) {
                    append_utf8(out, 0x203E);
                } else if (ascii(b) && b != 0x0E && b != 0x0F) {
                    out.push_back(static_cast<char>(b));
                } else {
                    // Shift-out (0x0E), shift-in (0x0F) and bytes from 0x80 up end here.
                    error();
                }
                break;
            case State::Katakana:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    break;
                }
                if (b == kEnd) return out;
                output = false;
                if (in(b, 0x21, 0x5F))
                    append_utf8(out, 0xFF61 - 0x21 + b);
                else
                    error();
                break;
            case State::LeadByte:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    break;
                }
                if (b == kEnd) return out;
                output = false;
                if (in(b, 0x21, 0x7E)) {
                    lead = b;
                    state = State::TrailByte;
                } else {
                    error();
                }
                break;
            case State::TrailByte:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    // An escape in the middle of a pair costs the open lead one error, but the
                    // escape itself is still followed.
                    error();
                    break;
                }
                // Set first, because the pair is over whether or not its trail is good.
                state = State::LeadByte;
                if (in(b, 0x21, 0x7E)) {
                    // The same grid as in the EUC-JP decoder, counted from 0x21: 24 22 gives 3 *
                    // 94 + 1 = 283, as A4 A2 does there.
                    const char32_t code_point = tables::kJis0208[(lead - 0x21) * 94 + b - 0x21];
                    if (code_point)
                        append_utf8(out, code_point);
                    else
                        error();
                    break;
                }
                // The end is read again in the lead byte state, where it ends the text.
                error();
                break;
            case State::EscapeStart:
                if (b == 0x24 || b == 0x28) {
                    // lead is borrowed to hold the escape's second byte until the third shows
                    // which set is meant.
                    lead = b;
                    state = State::Escape;
                    break;
                }
                // next() does not advance at the end, so there is nothing to give back for it.
                if (b != kEnd) input.back(1);
                output = false;
                state = output_state;
                error();
                break;
            case State::Escape: {
                const int l = lead;
                lead = 0;
                std::optional<State> next;
                if (l == 0x28 && b == 0x42) next = State::Ascii;
                if (l == 0x28 && b == 0x4A) next = State::Roman;
                if (l == 0x28 && b == 0x49) next = State::Katakana;
                if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
                if (next) {
                    state = output_state = *next;
                    // Read before output is set again, since it tells whether the previous escape
                    // was followed by text.
                    const bool was_output = output;
                    output = true;
                    // Two escapes in a row with nothing between them are an error.
                    if (was_output) error();
                    break;
                }
                // The escape's second byte (and this one) are read again as text.
                input.back(b == kEnd ? 1 : 2);
                // The bytes given back are now read in the set that was in force before the broken
                // escape; the ESC byte itself is spent on the error.
                output = false;
                state = output_state;
                error();
                break;
            }
        }
    }
}

std::string decode_shift_jis(std::string_view bytes) {
    auto pair = [](int lead, int b, std::string& out) {
        const int offset = b < 0x7F ? 0x40 : 0x41;
        // The leads form two blocks as well: 0x9F gives row 30 and 0xE0 gives row 31, so rows run
        // on without a gap.
        const int lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
        int pointer = -1;
        // One row of 188 spans two rows of kJis0208, so the pointers agree with the other Japanese
        // decoders: 82 A0 gives 1 * 188 + 95 = 283.
        if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) pointer = (lead - lead_offset) * 188 + b - offset;
        // The user-defined area.
        if (in(pointer, 8836, 10715)) {
            // Computed without a table: F0 40 has pointer 47 * 188 = 8836 and gives U+E000, and
            // pointer 10715 gives U+E757.
            append_utf8(out, 0xE000 - 8836 + pointer);
            return Trail::Taken;
        }
        return code_point_or_error(out, pointer >= 0 ? tables::kJis0208[pointer] : 0, ascii(b));
    };
    auto single = [](int b, std::string& out) {
        if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) return true;
        // 0x80 stands for itself, and 0xA1 to 0xDF are half-width katakana in a single byte: 0xB1
        // gives U+FF71.
        if (b == 0x80)
            append_utf8(out, 0x80);
        else if (in(b, 0xA1, 0xDF))
            append_utf8(out, 0xFF61 - 0xA1 + b);
        else
            append_utf8(out, kReplacement);
        return false;
    };
    return decode_pairs(bytes, pair, single);
}

std::string decode_euc_kr(std::string_view bytes) {
    auto pair = [](int lead, int b, std::string& out) {
        // Only a second byte outside the table's columns is read again: a pair in them whose place is
        // empty takes its byte with it.
        if (!in(b, 0x41, 0xFE)) return ascii(b) ? Trail::ErrorReadAgain : Trail::Error;
        // The columns run from 0x41 to 0xFE without a gap, so one offset is enough: B0 A1 gives 47
        // * 190 + 96 = 9026.
        return code_point_or_error(out, tables::kEucKr[(lead - 0x81) * 190 + (b - 0x41)], false);
    };
    return decode_pairs(bytes, pair, leads_in(0x81, 0xFE));
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    Input input(bytes);
    // -1 means none, because zero is a valid byte in UTF-16 text.
    int lead_byte = -1;
    int lead_surrogate = -1;
    for (;;) {
        const int b = input.next();
        if (b == kEnd) {
            // An odd last byte and an open high surrogate together give one replacement, not two.
            if (lead_byte >= 0 || lead_surrogate >= 0) append_utf8(out, kReplacement);
            return out;
        }
        if (lead_byte < 0) {
            lead_byte = b;
            continue;
        }
        // The bytes 41 00 make 0x0041 in little-endian order and 0x4100 in big-endian order.
        const int unit = big_endian ? (lead_byte << 8) + b : (b << 8) + lead_byte;
        lead_byte = -1;
        if (lead_surrogate >= 0) {
            const int high = lead_surrogate;
            lead_surrogate = -1;
            if (in(unit, 0xDC00, 0xDFFF)) {
                // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200
                // = U+1F600.
                append_utf8(out, 0x10000 + (high - 0xD800) * 0x400 + (unit - 0xDC00));
                continue;
            }
            // A lone high surrogate: the unit after it is read again.
            input.back(2);
            // lead_surrogate is already cleared, so the unit is judged afresh and may itself open
            // a new pair.
            append_utf8(out, kReplacement);
            continue;
        }
        if (in(unit, 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
            continue;
        }
        append_utf8(out, in(unit, 0xDC00, 0xDFFF) ? kReplacement : static_cast<char32_t>(unit));
    }
}

// Bytes 0x80 to 0xFF become U+F780 to U+F7FF, one code point each, so the original bytes can be
// recovered from the text.
std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out.push_back(static_cast<char>(b));
        else
            append_utf8(out, 0xF780 + b - 0x80);
    }
    return out;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Bytes outside A to Z are left alone, so UTF-8 text stays valid and offsets into it do not move.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The charset parameter of a content type: the first parameter named charset decides, and a label
// that names nothing ends the search.
std::optional<Encoding> header_encoding(std::string_view content_type) {
    const std::size_t semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    for (;;) {
        const std::size_t end = rest.find(';');
        // With no further semicolon, end is npos and substr takes all that is left.
        const std::string_view part = rest.substr(0, end);
        if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
            if (lower(trim_ascii(part.substr(0, equals))) == "charset") {
                std::string_view label = trim_ascii(part.substr(equals + 1));
                // Quotes come off each end independently, so they need not be paired: "utf-8" with
                // or without them gives the same label.
                while (!label.empty() && label.front() == '"')
                    label.remove_prefix(1);
                while (!label.empty() && label.back() == '"')
                    label.remove_suffix(1);
                return encoding_for_label(label);
            }
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

// Looks no further than this into an HTML body for a declared charset.
constexpr std::size_t kSniffBytes = 2048;

std::optional<Encoding> sniffed_encoding(std::string_view bytes) {
    // Read as UTF-8 with bad bytes replaced, then lower-cased: what a browser's pre-scan sees.
    const std::string head = lower(decode_utf8(bytes.substr(0, kSniffBytes)));
    std::size_t at = head.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    // Moves past the eight characters of "charset=", to the label or the quote before it.
    at += 8;
    while (at < head.size() && (head[at] == '"' || head[at] == '\''))
        ++at;
    std::size_t end = at;
    // The label ends at the first other character, so both charset="utf-8" and content="text/html;
    // charset=utf-8" give utf-8.
    auto label_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               (c >= 'A' && c <= 'Z');
    };
    while (end < head.size() && label_char(head[end]))
        ++end;
    // Only the first "charset=" in the head is tried; an unknown label there leaves the choice to
    // the caller's fallback.
    auto found = encoding_for_label(std::string_view(head).substr(at, end - at));
    // A page that says UTF-16 in bytes an ASCII scan could read is not UTF-16.
    if (found == Encoding::UTF_16LE || found == Encoding::UTF_16BE) return Encoding::UTF_8;
    return found;
}

}  // namespace

// The search halves the table at each step, so kLabels must stay sorted by label and hold
// lower-case text; an entry out of order may not be found.
std::optional<Encoding> encoding_for_label(std::string_view label) {
    const std::string key = lower(trim_ascii(label));
    const auto* begin = tables::kLabels;
    const auto* end = begin + tables::kLabelCount;
    const auto* at = std::lower_bound(
        begin, end, key, [](const tables::Label& entry, const std::string& k) { return entry.label < k; });
    // lower_bound stops at the first label not below the key, which may be a different one.
    if (at == end || at->label != key) return std::nullopt;
    return at->encoding;
}

// A byte-order mark is not removed here: EF BB BF passed in as UTF-8 comes out as U+FEFF.
// decode_body cuts it off beforehand.
std::string decode(Encoding encoding, std::string_view bytes) {
    switch (encoding) {
        case Encoding::UTF_8:
            return decode_utf8(bytes);
        case Encoding::GBK:
        // GBK shares the decoder, so four-byte sequences are read under that label too.
        case Encoding::gb18030:
            return decode_gb18030(bytes);
        case Encoding::Big5:
            return decode_big5(bytes);
        case Encoding::EUC_JP:
            return decode_euc_jp(bytes);
        case Encoding::ISO_2022_JP:
            return decode_iso_2022_jp(bytes);
        case Encoding::Shift_JIS:
            return decode_shift_jis(bytes);
        case Encoding::EUC_KR:
            return decode_euc_kr(bytes);
        case Encoding::replacement:
            // Encodings that could be abused to smuggle markup past filters decode to one error.
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Encoding::UTF_16BE:
            return decode_utf16(bytes, true);
        case Encoding::UTF_16LE:
            return decode_utf16(bytes, false);
        case Encoding::x_user_defined:
            return decode_x_user_defined(bytes);
        default:
            // An encoding without a case of its own ends here, so a new one needs either a case or
            // a table that single_byte_index can return.
            return decode_single_byte(tables::single_byte_index(encoding), bytes);
    }
}

namespace {

// The encoding a body is decoded by and how many bytes of its mark to skip.
std::pair<Encoding, std::size_t> body_encoding(std::string_view bytes, std::string_view content_type) {
    // A byte-order mark wins over everything the content type or the page says.
    if (bytes.starts_with("\xEF\xBB\xBF")) return {Encoding::UTF_8, 3};
    if (bytes.starts_with("\xFF\xFE")) return {Encoding::UTF_16LE, 2};
    if (bytes.starts_with("\xFE\xFF")) return {Encoding::UTF_16BE, 2};
    // Looks for "html" anywhere in the content type, so application/xhtml+xml counts as well.
    const bool html = lower(content_type).find("html") != std::string::npos;
    std::optional<Encoding> encoding = header_encoding(content_type);
    // The page's own charset is consulted only when the header gave none that is known, and only
    // for HTML.
    if (!encoding && html) encoding = sniffed_encoding(bytes);
    return {encoding.value_or(Encoding::UTF_8), 0};
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const auto [encoding, mark] = body_encoding(bytes, content_type);
    return decode(encoding, bytes.substr(mark));
}

std::string decode_body(std::string&& bytes, std::string_view content_type) {
    const auto [encoding, mark] = body_encoding(bytes, content_type);
    // Decoding valid UTF-8 gives the same bytes back, so the caller's buffer is moved out instead
    // of being copied. A mark rules this out, because it has to be cut off.
    if (encoding == Encoding::UTF_8 && mark == 0 && utf8::is_valid(bytes)) return std::move(bytes);
    return decode(encoding, std::string_view(bytes).substr(mark));
}

}  // namespace velmoran::web
