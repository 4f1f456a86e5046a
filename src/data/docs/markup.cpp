/*
 * Turns HTML and RTF source into plain text. For HTML, each tag is swapped for a line break, a
 * cell separator or nothing, scripts and similar elements are dropped whole, and only then are
 * character references decoded and the lines tidied. For RTF, the source is walked once with a
 * stack of group settings, while code page bytes and half surrogate pairs are held back until
 * their character is complete. Neither way reports an error: damaged input gives whatever text can
 * still be read.
 */
#include "data/docs/markup.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/cp1252.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/text.h"

namespace velmoran::data::docs {

namespace {

// Names are compared byte by byte, so case counts ("Alpha" and "alpha" differ) and capitals sort
// before small letters. A new entry has to go in at its place in that order, or the binary search
// in reference() may miss names.
struct NamedReference {
    std::string_view name;
    char32_t code_point;
};
// HTML 4's named character references, sorted by name for a binary search.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0xC6},    {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Agrave", 0xC0},   {"Alpha", 0x391},
    {"Aring", 0xC5},    {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Beta", 0x392},    {"Ccedil", 0xC7},
    {"Chi", 0x3A7},     {"Dagger", 0x2021}, {"Delta", 0x394},   {"ETH", 0xD0},      {"Eacute", 0xC9},
    {"Ecirc", 0xCA},    {"Egrave", 0xC8},   {"Epsilon", 0x395}, {"Eta", 0x397},     {"Euml", 0xCB},
    {"Gamma", 0x393},   {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Igrave", 0xCC},   {"Iota", 0x399},
    {"Iuml", 0xCF},     {"Kappa", 0x39A},   {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Ntilde", 0xD1},
    {"Nu", 0x39D},      {"OElig", 0x152},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},
    {"Omega", 0x3A9},   {"Omicron", 0x39F}, {"Oslash", 0xD8},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"Phi", 0x3A6},     {"Pi", 0x3A0},      {"Prime", 0x2033},  {"Psi", 0x3A8},     {"Rho", 0x3A1},
    {"Scaron", 0x160},  {"Sigma", 0x3A3},   {"THORN", 0xDE},    {"Tau", 0x3A4},     {"Theta", 0x398},
    {"Uacute", 0xDA},   {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Upsilon", 0x3A5}, {"Uuml", 0xDC},
    {"Xi", 0x39E},      {"Yacute", 0xDD},   {"Yuml", 0x178},    {"Zeta", 0x396},    {"aacute", 0xE1},
    {"acirc", 0xE2},    {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},   {"alefsym", 0x2135},
    {"alpha", 0x3B1},   {"amp", 0x26},      {"and", 0x2227},    {"ang", 0x2220},    {"aring", 0xE5},
    {"asymp", 0x2248},  {"atilde", 0xE3},   {"auml", 0xE4},     {"bdquo", 0x201E},  {"beta", 0x3B2},
    {"brvbar", 0xA6},   {"bull", 0x2022},   {"cap", 0x2229},    {"ccedil", 0xE7},   {"cedil", 0xB8},
    {"cent", 0xA2},     {"chi", 0x3C7},     {"circ", 0x2C6},    {"clubs", 0x2663},  {"cong", 0x2245},
    {"copy", 0xA9},     {"crarr", 0x21B5},  {"cup", 0x222A},    {"curren", 0xA4},   {"dArr", 0x21D3},
    {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},      {"delta", 0x3B4},   {"diams", 0x2666},
    {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},   {"empty", 0x2205},
    {"emsp", 0x2003},   {"ensp", 0x2002},   {"epsilon", 0x3B5}, {"equiv", 0x2261},  {"eta", 0x3B7},
    {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"exist", 0x2203},  {"fnof", 0x192},
    {"forall", 0x2200}, {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},   {"frasl", 0x2044},
    {"gamma", 0x3B3},   {"ge", 0x2265},     {"gt", 0x3E},       {"hArr", 0x21D4},   {"harr", 0x2194},
    {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},    {"iexcl", 0xA1},
    {"igrave", 0xEC},   {"image", 0x2111},  {"infin", 0x221E},  {"int", 0x222B},    {"iota", 0x3B9},
    {"iquest", 0xBF},   {"isin", 0x2208},   {"iuml", 0xEF},     {"kappa", 0x3BA},   {"lArr", 0x21D0},
    {"lambda", 0x3BB},  {"lang", 0x2329},   {"laquo", 0xAB},    {"larr", 0x2190},   {"lceil", 0x2308},
    {"ldquo", 0x201C},  {"le", 0x2264},     {"lfloor", 0x230A}, {"lowast", 0x2217}, {"loz", 0x25CA},
    {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},       {"macr", 0xAF},
    {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},  {"mu", 0x3BC},
    {"nabla", 0x2207},  {"nbsp", 0xA0},     {"ndash", 0x2013},  {"ne", 0x2260},     {"ni", 0x220B},
    {"not", 0xAC},      {"notin", 0x2209},  {"nsub", 0x2284},   {"ntilde", 0xF1},   {"nu", 0x3BD},
    {"oacute", 0xF3},   {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},   {"oline", 0x203E},
    {"omega", 0x3C9},   {"omicron", 0x3BF}, {"oplus", 0x2295},  {"or", 0x2228},     {"ordf", 0xAA},
    {"ordm", 0xBA},     {"oslash", 0xF8},   {"otilde", 0xF5},   {"otimes", 0x2297}, {"ouml", 0xF6},
    {"para", 0xB6},     {"part", 0x2202},   {"permil", 0x2030}, {"perp", 0x22A5},   {"phi", 0x3C6},
    {"pi", 0x3C0},      {"piv", 0x3D6},     {"plusmn", 0xB1},   {"pound", 0xA3},    {"prime", 0x2032},
    {"prod", 0x220F},   {"prop", 0x221D},   {"psi", 0x3C8},     {"quot", 0x22},     {"rArr", 0x21D2},
    {"radic", 0x221A},  {"rang", 0x232A},   {"raquo", 0xBB},    {"rarr", 0x2192},   {"rceil", 0x2309},
    {"rdquo", 0x201D},  {"real", 0x211C},   {"reg", 0xAE},      {"rfloor", 0x230B}, {"rho", 0x3C1},
    {"rlm", 0x200F},    {"rsaquo", 0x203A}, {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"scaron", 0x161},
    {"sdot", 0x22C5},   {"sect", 0xA7},     {"shy", 0xAD},      {"sigma", 0x3C3},   {"sigmaf", 0x3C2},
    {"sim", 0x223C},    {"spades", 0x2660}, {"sub", 0x2282},    {"sube", 0x2286},   {"sum", 0x2211},
    {"sup", 0x2283},    {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},     {"supe", 0x2287},
    {"szlig", 0xDF},    {"tau", 0x3C4},     {"there4", 0x2234}, {"theta", 0x3B8},   {"thetasym", 0x3D1},
    {"thinsp", 0x2009}, {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},    {"trade", 0x2122},
    {"uArr", 0x21D1},   {"uacute", 0xFA},   {"uarr", 0x2191},   {"ucirc", 0xFB},    {"ugrave", 0xF9},
    {"uml", 0xA8},      {"upsih", 0x3D2},   {"upsilon", 0x3C5}, {"uuml", 0xFC},     {"weierp", 0x2118},
    {"xi", 0x3BE},      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},     {"zeta", 0x3B6},
    {"zwj", 0x200D},    {"zwnj", 0x200C},
};

// ASCII only and independent of the locale; bytes of multi-byte characters pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered: `prefix` must already be in lower case, or it can't match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (starts_with_nocase(text.substr(i), needle)) return i;
    return std::string_view::npos;
}

// What a tag leaves in the text, by how its text begins.
std::string_view tag_output(std::string_view tag) {
    // These are prefixes, not whole names: the entry for p also takes pre, and "</h" takes the
    // closing tag of every heading level. A break that only makes an empty line does no harm, as
    // tidy_words drops it.
    static constexpr std::string_view kBreaks[] = {
        "<br", "<p",  "</p",  "<li",   "<tr",    "<h1",     "<h2",      "<h3",
        "<h4", "</h", "<div", "</div", "<table", "</table", "<section", "<article"};
    for (auto prefix : kBreaks)
        if (starts_with_nocase(tag, prefix)) return "\n";
    // A row of two cells holding a and b ends up as "| a | b" once tidy_words has trimmed the
    // line.
    if (starts_with_nocase(tag, "<td") || starts_with_nocase(tag, "<th")) return " | ";
    return {};
}

// One reference at the start of `text` (which begins with "&"): its length and what it stands for.
std::optional<std::pair<std::size_t, std::string>> reference(std::string_view text) {
    std::size_t semicolon = text.find(';', 1);
    // The longest name of HTML 4 has 8 letters; a numeric form needs no more than "&#x10FFFF;" and a few
    // leading zeros, so a far semicolon is not this reference's.
    if (semicolon == std::string_view::npos || semicolon > 32) return std::nullopt;
    std::string_view body = text.substr(1, semicolon - 1);
    std::string out;
    // "&#x41;" gives 4 * 16 + 1 = 65, the letter A, and a length of 6 with the semicolon included.
    if (body.size() >= 2 && body[0] == '#') {
        bool hex = body[1] == 'x' || body[1] == 'X';
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'                        ? c - '0'
                    : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                                : -1;
            if (d < 0) return std::nullopt;
            // Held at 0x110000, one past the last code point, so a long run of digits can't
            // overflow and still ends as out of range.
            value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(d), 0x110000);
        }
        // Zero, surrogates and values past U+10FFFF are no characters.
        char32_t c = value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)
                         ? char32_t{0xFFFD}
                         : static_cast<char32_t>(value);
        utf8::append_code_point(out, c);
        return std::pair{semicolon + 1, out};
    }
    // A non-breaking space becomes a plain one, as it reads.
    if (body == "nbsp") return std::pair{semicolon + 1, std::string(" ")};
    auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), body,
                               [](const NamedReference& r, std::string_view name) { return r.name < name; });
    // The search gives the first name not less than `body`, which may be another name or the end.
    if (it == std::end(kNamedReferences) || it->name != body) return std::nullopt;
    utf8::append_code_point(out, it->code_point);
    return std::pair{semicolon + 1, out};
}

// Every reference decoded in one pass, so that what one gives (an "&" from "&amp;") is never read again.
std::string decode_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) amp = text.size();
        out.append(text.substr(i, amp - i));
        i = amp;
        if (i == text.size()) break;
        // "&amp;lt;" gives "&lt;": the "&" goes to `out` and reading goes on at "lt;". An "&" that
        // starts no known reference, as in "R&D", stays as text, and only that one byte is passed.
        if (auto ref = reference(text.substr(i))) {
            out += ref->second;
            i += ref->first;
        } else {
            out += '&';
            ++i;
        }
    }
    return out;
}

// Lines with every run of white space one space, trimmed, the empty ones dropped.
std::string tidy_words(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string joined;
        for (auto word : white_space::split(line)) {
            if (!joined.empty()) joined += ' ';
            joined.append(word);
        }
        if (joined.empty()) continue;
        if (!out.empty()) out += '\n';
        out += joined;
    }
    return out;
}

// Bytes of a Windows code page as UTF-8: 1252 by its own table, others through ICU.
void append_code_page(std::string& out, std::string_view bytes, int code_page) {
    if (bytes.empty()) return;
    // `bytes` should be a whole run, since a two-byte character split over two calls could not be
    // put together. A page ICU doesn't know, or a conversion that fails, falls through to 1252 at
    // the end.
    if (code_page != 1252) {
        UErrorCode status = U_ZERO_ERROR;
        std::string name = fmt::format("windows-{}", code_page);
        UConverter* converter = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status)) {
            // ICU calls do nothing while the status holds a failure, so it is cleared before the
            // second name is tried.
            status = U_ZERO_ERROR;
            name = fmt::format("cp{}", code_page);
            converter = ucnv_open(name.c_str(), &status);
        }
        if (U_SUCCESS(status)) {
            std::unique_ptr<UConverter, decltype(&ucnv_close)> owner(converter, ucnv_close);
            UConverter* utf8_converter = ucnv_open("UTF-8", &status);
            std::unique_ptr<UConverter, decltype(&ucnv_close)> utf8_owner(utf8_converter, ucnv_close);
            if (U_SUCCESS(status)) {
                // Four bytes are the longest UTF-8 form of a character. Should the buffer still be
                // too small, ICU reports a failure and the bytes are read as 1252.
                std::string buffer(bytes.size() * 4 + 4, '\0');
                // ucnv_convert works from converter names, so `name` must hold the spelling that
                // opened above.
                int32_t length =
                    ucnv_convert("UTF-8", name.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
                if (U_SUCCESS(status)) {
                    out.append(buffer.data(), static_cast<std::size_t>(length));
                    return;
                }
            }
        }
    }
    cp1252::append_utf8(out, bytes);
}

// The bytes of the character starting at `at` (the text is UTF-8; a stray byte counts as one).
std::size_t char_bytes(std::string_view text, std::size_t at) {
    // The first byte tells the length, but only continuation bytes that are really there are
    // counted: E2 82 followed by "x" gives 2, not 3, so the x is not swallowed. The result is at
    // least 1, which keeps the callers moving forward; `at` must lie inside the text.
    auto b = static_cast<unsigned char>(text[at]);
    std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::size_t end = at + 1;
    while (end < text.size() && end < at + n && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        ++end;
    return end - at;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    static constexpr std::string_view kSkipped[] = {"script", "style", "noscript", "svg"};
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            std::size_t next = html.find('<', i);
            if (next == std::string_view::npos) next = html.size();
            out.append(html.substr(i, next - i));
            i = next;
            continue;
        }
        std::string_view rest = html.substr(i);
        bool skipped = false;
        for (auto name : kSkipped) {
            // Only an opening tag matches here, as a closing one has "/" after the "<".
            if (!starts_with_nocase(rest.substr(1), name)) continue;
            // The search is for the closing tag, not for the next "<", so that a comparison such
            // as a<b in a script isn't taken for a tag. Without a closing tag the rest of the text
            // is dropped.
            std::size_t close = find_nocase(html, fmt::format("</{}", name), i);
            if (close == std::string_view::npos) {
                i = html.size();
            } else {
                std::size_t end = html.find('>', close);
                i = end == std::string_view::npos ? html.size() : end + 1;
            }
            skipped = true;
            break;
        }
        if (skipped) continue;
        std::size_t end = html.find('>', i);
        std::size_t tag_end = end == std::string_view::npos ? html.size() : end + 1;
        out.append(tag_output(html.substr(i, tag_end - i)));
        i = tag_end;
    }
    // References are decoded once the tags are gone; the other way round, "&lt;b&gt;" would turn
    // into a tag and vanish from the text.
    return tidy_words(decode_references(out));
}

std::string rtf_to_text(std::string_view rtf) {
    // What each open group set for "\ucN": the number of fallback characters after a "\uN".
    std::vector<int> fallback_counts{1};
    int depth = 0;
    // `skip_depth` is the depth of the group whose text is being dropped, and has a meaning only
    // while `skipping` is set.
    bool skipping = false;
    int skip_depth = 0;
    int code_page = 1252;
    int to_skip = 0;               // fallback characters still to drop after a "\uN"
    std::string bytes;             // consecutive "\'hh" bytes, decoded together (double-byte pages)
    std::optional<char32_t> high;  // a high surrogate waiting for its low half
    std::string out;

    // Bytes from a skipped group are cleared too, or they would turn up in the text after it.
    auto flush_bytes = [&] {
        if (!bytes.empty() && !skipping) append_code_page(out, bytes, code_page);
        bytes.clear();
    };
    auto flush_high = [&] {
        if (high && !skipping) utf8::append_code_point(out, 0xFFFD);
        high.reset();
    };
    // At most one of `bytes` and `high` is pending at a time, since adding to one first flushes
    // the other. Writing them out before the new text keeps the order of the source.
    auto emit = [&](std::string_view text) {
        flush_bytes();
        flush_high();
        if (!skipping) out.append(text);
    };

    for (std::size_t i = 0; i < rtf.size();) {
        char c = rtf[i];
        if (c == '{' || c == '}') {
            // Done before the group changes: at the "}" of a skipped group `skipping` is still
            // set, so its last bytes are dropped with it.
            flush_bytes();
            flush_high();
            to_skip = 0;  // fallback text never reaches past its group
            if (c == '{') {
                ++depth;
                fallback_counts.push_back(fallback_counts.back());
            } else {
                // Compared before `depth` goes down. In "{\fonttbl{\f0 A;}}Hi" skipping starts at
                // depth 1; the inner "}" closes depth 2 and changes nothing, the outer one closes
                // depth 1 and ends it, so only "Hi" is left.
                if (skipping && depth == skip_depth) skipping = false;
                if (depth > 0) --depth;
                if (fallback_counts.size() > 1) fallback_counts.pop_back();
            }
            ++i;
            continue;
        }
        // Line ends in the source are no text in RTF (\par is). They flush nothing and count as no
        // fallback character, so a run of \'hh may go on over the line.
        if (c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c != '\\') {
            std::size_t length = char_bytes(rtf, i);
            std::string_view character = rtf.substr(i, length);
            i += length;
            if (to_skip > 0) {
                --to_skip;
                continue;
            }
            emit(character);
            continue;
        }
        // A control word or symbol.
        std::size_t at = i + 1;
        std::size_t letters_end = at;
        while (letters_end < rtf.size() && ascii_letter(rtf[letters_end]))
            ++letters_end;
        std::string_view word = rtf.substr(at, letters_end - at);
        std::size_t param_end = letters_end;
        while (param_end < rtf.size() &&
               ((rtf[param_end] >= '0' && rtf[param_end] <= '9') || rtf[param_end] == '-'))
            ++param_end;
        std::string_view param = rtf.substr(letters_end, param_end - letters_end);
        at = param_end;
        // One space after a control word belongs to it and isn't text; a second one is.
        if (at < rtf.size() && rtf[at] == ' ') ++at;
        if (word.empty()) {
            // A control symbol: the character after it is consumed.
            if (at >= rtf.size()) break;
            char symbol = rtf[at];
            at += char_bytes(rtf, at);
            if (symbol == '\'') {
                int hi = at < rtf.size() ? hex_value(rtf[at]) : -1;
                int lo = at + 1 < rtf.size() ? hex_value(rtf[at + 1]) : -1;
                // Both digits are needed; otherwise the position stays just after the quote and
                // what follows is read as usual.
                if (hi >= 0 && lo >= 0) at += 2;
                if (to_skip > 0) {
                    --to_skip;
                } else if (hi >= 0 && lo >= 0) {
                    flush_high();
                    // \'e9 gives 14 * 16 + 9 = 233. It isn't decoded yet: on page 932, \'82\'a0 is
                    // one character made of two bytes.
                    bytes += static_cast<char>(hi * 16 + lo);
                }
                i = at;
                continue;
            }
            if (to_skip > 0) {
                // Escaped braces and backslashes are text and never touch `depth`; other symbols
                // leave nothing.
                --to_skip;
            } else if (symbol == '\\' || symbol == '{' || symbol == '}') {
                emit(std::string_view(&symbol, 1));
            }
            i = at;
            continue;
        }
        i = at;
        // Such a word has no effect of its own: a \par in fallback text adds no line.
        if (to_skip > 0) {
            --to_skip;  // a control word in the fallback counts as one character
            continue;
        }
        long value = 0;
        bool has_value = false;
        if (!param.empty()) {
            std::string_view digits = param;
            bool negative = digits.starts_with('-');
            if (negative) digits.remove_prefix(1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // A number that overflows, or a "-" with nothing behind it, leaves `has_value` false,
            // and the words that need a number are then ignored.
            has_value = ec == std::errc() && end == digits.data() + digits.size();
            if (negative) value = -value;
        }
        if (word == "par" || word == "line") {
            emit("\n");
        } else if (word == "tab") {
            emit("\t");
        } else if (word == "info" || word == "pict" || word == "header" || word == "footer" ||
                   word == "fonttbl" || word == "colortbl" || word == "stylesheet") {
            flush_bytes();
            flush_high();
            // Only the outermost start counts. If a \pict inside a \header moved `skip_depth`
            // inward, skipping would end with the picture and the rest of the header would reach
            // the text.
            if (!skipping) {
                skipping = true;
                skip_depth = depth;
            }
        } else if (word == "ansicpg" && has_value) {
            // The bytes collected so far belong to the old page, so they are decoded before it
            // changes.
            flush_bytes();
            code_page = static_cast<int>(value);
        } else if (word == "uc" && has_value && value >= 0) {
            fallback_counts.back() = static_cast<int>(std::min<long>(value, 1 << 16));
        } else if (word == "u" && has_value) {
            flush_bytes();
            // A signed 16-bit parameter: the code units above 32,767 are written negative.
            char32_t unit = static_cast<char32_t>(value < 0 ? value + 65536 : value) & 0xFFFF;
            if (unit >= 0xDC00 && unit <= 0xDFFF && high) {
                if (!skipping)
                    utf8::append_code_point(out, 0x10000 + ((*high - 0xD800) << 10) + (unit - 0xDC00));
                high.reset();
            } else {
                // This unit doesn't complete the waiting half, so U+FFFD goes out for that one
                // first.
                flush_high();
                if (unit >= 0xD800 && unit <= 0xDBFF)
                    high = unit;
                else if (!skipping)
                    utf8::append_code_point(out, unit);  // a lone low half gives U+FFFD
            }
            to_skip = fallback_counts.back();
        }
    }
    // The source may end within a run of bytes or after a lone high half, with no later text to
    // flush them.
    flush_bytes();
    flush_high();
    return tidy_lines(out);
}

}  // namespace velmoran::data::docs
