// The body decoder: how the character set is chosen, and every decoder against the Encoding Standard's
// reference implementation on a generated corpus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "web/encoding.h"

namespace velmoran::testing {
namespace {

using web::Encoding;

struct BodyCase {
    std::string_view name;
    std::string_view content_type;
    // Owned strings, because some rows contain zero bytes. Those rows pass an explicit length:
    // std::string("h\0i\0", 4) keeps all four bytes, while the plain literal would end at the
    // first zero.
    std::string bytes;
    std::string text;
};

// Builds a body whose last two bytes show whether the marker was found: 82 A0 is one hiragana
// letter in Shift_JIS but two malformed bytes in UTF-8, hence two U+FFFD. The marker starts at
// offset 6 + before, as the <html> tag takes six bytes; with before at 2048 it lies beyond the
// part that is searched.
std::string padded(std::string_view marker, std::size_t before) {
    return "<html>" + std::string(before, ' ') + std::string(marker) + "\x82\xA0";
}

// A byte order mark beats the header's charset and is removed from the text. In the header the
// first charset parameter decides, even when its label is unknown or empty; a later valid one is
// not tried. If the header gives no known set, HTML and XHTML bodies are searched for a charset
// marker, and whatever is still undecided is read as UTF-8. That is why charset=bogus on text/html
// still reaches the marker's koi8-r.
TEST(DecodeBody, ChoosesTheCharacterSet) {
    // Some rows traced: in a C3 ( FF the C3 lacks its continuation byte and becomes U+FFFD, the
    // bracket is kept, and FF becomes a second U+FFFD. In the UTF-16BE row D83D DE00 is a
    // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. x-user-defined maps a byte from
    // 0x80 up to 0xF780 + (byte - 0x80), so 0xFF gives U+F7FF.
    const BodyCase cases[] = {
        {"no charset", "text/plain", "caf\xC3\xA9", "caf\u00e9"},
        {"malformed UTF-8", "", "a\xC3(\xFF", "a\uFFFD(\uFFFD"},
        {"ISO-8859-1 is windows-1252", "text/html; charset=ISO-8859-1", "\x80\xE9", "\u20ac\u00e9"},
        {"quoted label", R"(text/html; charset="latin1")", "\x80", "\u20ac"},
        {"no parameters without a semicolon", "charset=latin1", "\xE9", "\uFFFD"},
        {"parameter name in capitals, spaces", "text/plain; format=flowed;  CHARSET = koi8-r ", "\xC1",
         "\u0430"},
        {"an unknown label ends the search", "text/plain; charset=bogus; charset=koi8-r", "\xC1", "\uFFFD"},
        {"an empty label ends it too", "text/plain; charset=; charset=koi8-r", "\xC1", "\uFFFD"},
        {"a part without = is passed over", "text/plain; flowed; charset=windows-1251", "\xC0", "\u0410"},
        {"header UTF-16LE", "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
        {"Big5 by its index, not ICU's", "text/plain; charset=big5", "\x87\x40", "\u43f0"},
        {"sniffed Shift_JIS", "text/html", padded("<meta charset='shift_jis'>", 0),
         "<html><meta charset='shift_jis'>\u3042"},
        {"sniffed past quotes", "text/html; charset=bogus", "<meta charset=\"\"'koi8-r'>\xC1",
         "<meta charset=\"\"'koi8-r'>\u0430"},
        {"sniffed marker after 2048 bytes", "text/html", padded("<meta charset=shift_jis>", 2048),
         "<html>" + std::string(2048, ' ') + "<meta charset=shift_jis>\uFFFD\uFFFD"},
        {"sniffed UTF-16 means UTF-8", "text/html", "<meta charset=utf-16>\xC3\xA9",
         "<meta charset=utf-16>\u00e9"},
        {"xhtml is sniffed", "application/xhtml+xml", "<meta charset=windows-1251>\xC0",
         "<meta charset=windows-1251>\u0410"},
        {"plain text is not sniffed", "text/plain", "<meta charset=windows-1251>\xC0",
         "<meta charset=windows-1251>\uFFFD"},
        {"no content type is not sniffed", "", "<meta charset=windows-1251>\xC0",
         "<meta charset=windows-1251>\uFFFD"},
        {"UTF-8 mark", "text/html; charset=windows-1251", "\xEF\xBB\xBF\xC3\xA9", "\u00e9"},
        {"UTF-16LE mark wins", "text/html; charset=windows-1252", std::string("\xFF\xFEh\0\xe9\0", 6),
         "h\u00e9"},
        {"UTF-16BE mark", "", std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), "h\U0001F600"},
        {"lone surrogate", "text/plain; charset=utf-16be", std::string("\xD8\x3D\0h", 4), "\uFFFDh"},
        {"odd UTF-16 byte at the end", "text/plain; charset=utf-16le", std::string("h\0i", 3), "h\uFFFD"},
        {"replacement", "text/html; charset=iso-2022-kr", "anything", "\uFFFD"},
        {"x-user-defined", "text/plain; charset=x-user-defined", "a\x80\xFF", "a\uf780\uf7ff"},
        // After a broken escape the decoder goes back to the last state an escape chose (here Roman,
        // where 0x5C is the yen sign), not to ASCII.
        {"ISO-2022-JP keeps its state", "text/plain; charset=iso-2022-jp", "\x1B(J\x1Bx\\", "\uFFFDx\u00a5"},
        {"ISO-2022-JP kanji", "text/plain; charset=csiso2022jp", "\x1B$B$\"\x1B(B!", "\u3042!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::decode_body(c.bytes, c.content_type), c.text) << c.name;
        // The form that may hand the bytes back as the text agrees.
        EXPECT_EQ(web::decode_body(std::string(c.bytes), c.content_type), c.text) << c.name << " (moved)";
    }
}

// Labels match without regard to case and with blanks around them trimmed, but a blank inside, as
// in "utf 8", makes the label unknown. Several labels lead to a wider set than they name:
// iso-8859-1 and ascii give windows-1252, gb2312 gives GBK. Plain utf-16 means little-endian. An
// unknown or empty label gives nullopt, which is different from the replacement encoding that
// hz-gb-2312 gets.
TEST(DecodeBody, KnowsTheStandardsLabels) {
    const std::pair<std::string_view, std::optional<Encoding>> cases[] = {
        {"utf-8", Encoding::UTF_8},
        {"  UTF8\t", Encoding::UTF_8},
        {"unicode-1-1-utf-8", Encoding::UTF_8},
        {"iso-8859-1", Encoding::windows_1252},
        {"ascii", Encoding::windows_1252},
        {"us-ascii", Encoding::windows_1252},
        {"latin2", Encoding::ISO_8859_2},
        {"sjis", Encoding::Shift_JIS},
        {"x-sjis", Encoding::Shift_JIS},
        {"gb2312", Encoding::GBK},
        {"gb18030", Encoding::gb18030},
        {"big5-hkscs", Encoding::Big5},
        {"csiso2022jp", Encoding::ISO_2022_JP},
        {"ks_c_5601-1987", Encoding::EUC_KR},
        {"utf-16", Encoding::UTF_16LE},
        {"utf-16be", Encoding::UTF_16BE},
        {"iso-8859-8-i", Encoding::ISO_8859_8_I},
        {"hz-gb-2312", Encoding::replacement},
        {"x-user-defined", Encoding::x_user_defined},
        {"utf-32", std::nullopt},
        {"iso8859_1", std::nullopt},
        {"", std::nullopt},
        {"utf 8", std::nullopt},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(web::encoding_for_label(label), expected) << label;
}

// Bytes that reach every path of the decoders: random bytes, and runs shaped like the legacy
// encodings' two- and four-byte sequences and ISO-2022-JP's escapes.
std::string corpus_bytes(std::mt19937& random, std::size_t pieces, bool stray_escapes = true) {
    // lead and trail span the first and second bytes of the double-byte sets, and digit the second
    // and fourth bytes of a gb18030 four-byte sequence. All draws come from the caller's
    // generator, so adding, removing or reordering one changes every piece after it.
    std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), lead(0x81, 0xFE), trail(0x40, 0xFE),
        digit(0x30, 0x39), ascii(0x20, 0x7E);
    // ISO-2022-JP's switches to ASCII, Roman, katakana and, for the last two, kanji.
    static const std::string_view escapes[] = {"\x1B(B", "\x1B(J", "\x1B(I", "\x1B$@", "\x1B$B"};
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
        // kind runs from 0 to 9, so the labels are weights: two in ten pieces are a random byte,
        // three in ten a double-byte pair, and each other shape one in ten. Pieces are not
        // separated, so a cut sequence runs into the next piece and tests how a decoder recovers.
        switch (kind(random)) {
            case 0:
            case 1: {
                const int b = byte(random);
                // With stray escapes off, a random 0x1B becomes 0x1C. Since the other shapes can't
                // produce 0x1B, each escape in the output is then a whole one from the table
                // above.
                out.push_back(static_cast<char>(b == 0x1B && !stray_escapes ? 0x1C : b));
                break;
            }
            case 2:
                out.push_back(static_cast<char>(ascii(random)));
                break;
            case 3:
            case 4:
            case 5:
                out.push_back(static_cast<char>(lead(random)));
                out.push_back(static_cast<char>(trail(random)));
                break;
            case 6:
                // Lead, digit, lead, digit, such as 81 30 81 30. A braced list is evaluated from
                // left to right, so the order of the four draws is fixed.
                for (auto b : {lead(random), digit(random), lead(random), digit(random)})
                    out.push_back(static_cast<char>(b));
                break;
            case 7:
                out += escapes[static_cast<std::size_t>(byte(random)) % std::size(escapes)];
                break;
            case 8:
                // Folds a printable byte into 0x21 to 0x7E, the range of both bytes of an
                // ISO-2022-JP kanji: 0x20 gives 0x41, 0x5D gives 0x7E, and 0x5E wraps round to
                // 0x21. A blank can therefore not appear here.
                out.push_back(static_cast<char>(ascii(random) % 0x5E + 0x21));
                out.push_back(static_cast<char>(ascii(random) % 0x5E + 0x21));
                break;
            default: {
                // A valid UTF-8 character of 2 to 4 bytes, now and then cut short.
                std::uniform_int_distribution<std::uint32_t> cp(0x80, 0x10FFFF);
                std::uint32_t c = cp(random);
                // Surrogates have no valid UTF-8 form, so a draw among them is replaced by the
                // first code point after their range.
                if (c >= 0xD800 && c <= 0xDFFF) c = 0xE000;
                std::string bytes;
                // Shifts bind tighter than & and |, so each lead byte is its marker bits plus the
                // top bits of c. For c = 0xE9: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
                if (c < 0x800)
                    bytes = {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
                else if (c < 0x10000)
                    bytes = {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
                else
                    bytes = {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)),
                             char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
                // 32 of 256 values, so one character in eight loses its last byte.
                if (byte(random) < 32) bytes.pop_back();
                out += bytes;
            }
        }
    }
    return out;
}

struct Named {
    std::string_view name;
    Encoding encoding;
};

TEST(DecodeBody, AgreesWithTheReferenceDecoderOnAGeneratedCorpus) {
    // Every encoding but replacement, which the reference's TextDecoder refuses to construct.
    const Named encodings[] = {
        {"utf-8", Encoding::UTF_8},
        {"ibm866", Encoding::IBM866},
        {"iso-8859-2", Encoding::ISO_8859_2},
        {"iso-8859-3", Encoding::ISO_8859_3},
        {"iso-8859-4", Encoding::ISO_8859_4},
        {"iso-8859-5", Encoding::ISO_8859_5},
        {"iso-8859-6", Encoding::ISO_8859_6},
        {"iso-8859-7", Encoding::ISO_8859_7},
        {"iso-8859-8", Encoding::ISO_8859_8},
        {"iso-8859-10", Encoding::ISO_8859_10},
        {"iso-8859-13", Encoding::ISO_8859_13},
        {"iso-8859-14", Encoding::ISO_8859_14},
        {"iso-8859-15", Encoding::ISO_8859_15},
        {"iso-8859-16", Encoding::ISO_8859_16},
        {"koi8-r", Encoding::KOI8_R},
        {"koi8-u", Encoding::KOI8_U},
        {"macintosh", Encoding::macintosh},
        {"windows-874", Encoding::windows_874},
        {"windows-1250", Encoding::windows_1250},
        {"windows-1251", Encoding::windows_1251},
        {"windows-1252", Encoding::windows_1252},
        {"windows-1253", Encoding::windows_1253},
        {"windows-1254", Encoding::windows_1254},
        {"windows-1255", Encoding::windows_1255},
        {"windows-1256", Encoding::windows_1256},
        {"windows-1257", Encoding::windows_1257},
        {"windows-1258", Encoding::windows_1258},
        {"x-mac-cyrillic", Encoding::x_mac_cyrillic},
        {"gbk", Encoding::GBK},
        {"gb18030", Encoding::gb18030},
        {"big5", Encoding::Big5},
        {"euc-jp", Encoding::EUC_JP},
        {"iso-2022-jp", Encoding::ISO_2022_JP},
        {"shift_jis", Encoding::Shift_JIS},
        {"euc-kr", Encoding::EUC_KR},
        {"utf-16be", Encoding::UTF_16BE},
        {"utf-16le", Encoding::UTF_16LE},
        {"x-user-defined", Encoding::x_user_defined},
    };
    constexpr int kCasesPerEncoding = 40;
    // A fixed seed, so a failing run can be repeated with the same bytes.
    std::mt19937 random(20261217);
    // name is the label handed to the reference, encoding the one our decoder is called with. They
    // differ for ISO-8859-8-I, which is compared under the name iso-8859-8.
    struct Line {
        std::string_view name;
        Encoding encoding;
        std::string bytes;
    };
    std::vector<Line> lines;
    // Sizes grow from 1 piece to 1 + 39 * 8 = 313, so each encoding sees very short inputs, where
    // the end of the data matters, as well as long mixed ones.
    for (const auto& e : encodings)
        for (int i = 0; i < kCasesPerEncoding; ++i)
            lines.push_back(
                {e.name, e.encoding, corpus_bytes(random, 1 + i * 8, e.encoding != Encoding::ISO_2022_JP)});
    // The reference keeps ISO-8859-8-I without a table of its own; the standard gives it ISO-8859-8's.
    // Its ISO-2022-JP decoder forgets the state an escape chose once a later escape breaks (its output
    // state stays ASCII), so that encoding's corpus has no broken escapes; a case above holds the rule.
    lines.push_back({"iso-8859-8", Encoding::ISO_8859_8_I, corpus_bytes(random, 300)});

    // mkstemp writes the chosen name over the X's, so this has to be a writable array. It also
    // creates and opens the file; the descriptor is closed at once because the stream below opens
    // the file by name.
    char path[] = "/tmp/velmoran-encoding-corpus.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block closes the stream, and so flushes it, before the reference starts
        // reading. Hex keeps line breaks and zero bytes of the data out of the line format.
        std::ofstream corpus(path);
        for (const auto& line : lines)
            corpus << line.name << ' ' << hex::encode(line.bytes) << '\n';
    }
    const std::string command =
        std::string("/usr/bin/node ") + VELMORAN_TESTS_DIR + "/web/encoding_oracle.js " + path;
    FILE* oracle = popen(command.c_str(), "r");
    ASSERT_TRUE(oracle);
    std::string answers;
    char buffer[65536];
    // Reads to the end of the output before pclose, which closes the pipe, waits for the process
    // and returns its exit status.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, oracle)) > 0;)
        answers.append(buffer, n);
    const int status = pclose(oracle);
    // Placed after pclose, since the process may read the file until it exits, and before the
    // assertion, so that the file is removed even when the reference failed.
    unlink(path);
    ASSERT_EQ(status, 0) << "the reference decoder failed";

    // The reference answers one line of hex for each corpus line, in the same order. Cases are
    // matched by position alone, with at as the start of the next answer, so a missing line ends
    // the test below.
    std::size_t at = 0, failures = 0;
    for (const auto& line : lines) {
        const std::size_t end = answers.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the reference answered fewer cases";
        const std::string expected = answers.substr(at, end - at);
        at = end + 1;
        const std::string got = hex::encode(web::decode(line.encoding, line.bytes));
        // Each mismatch is counted, because ++failures runs whenever the texts differ, but only
        // the first five are printed in full. The check after the loop reports the total.
        if (got != expected && ++failures <= 5)
            ADD_FAILURE() << line.name << " disagrees on " << hex::encode(line.bytes)
                          << "\n ours:      " << got << "\n reference: " << expected;
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace velmoran::testing
