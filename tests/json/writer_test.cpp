// The writers: float layout, string escaping, compact and pretty text.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/both_paths.h"

namespace velmoran::json {
namespace {

TEST(JsonWriter, F64LayoutOfTheShortestDigits) {
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e300, "1e300"},
        {1.2345678901234568e29, "1.2345678901234568e29"},
        {12.34, "12.34"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1234567890123456.7, "1234567890123456.8"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {123456789012345678.0, "1.2345678901234568e17"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-1.5e-5, "-0.000015"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_f64(c.value), c.text) << c.text;
    EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_f64(std::nan("")), "null");
}

// The significant digits of a written number: sign, point, exponent and padding zeros removed.
std::string significant_digits(std::string_view text) {
    std::string d;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') d += c;
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (d.size() > 1 && d.back() == '0')
        d.pop_back();
    return d;
}

// Whatever path a number takes through the writer, it must come out as std::to_chars' shortest
// digits and read back as the same double.
TEST(JsonWriter, F64DigitsAreTheShortestThatReadBack) {
    std::mt19937_64 rng(11);
    std::vector<double> values;
    const double scales[] = {1, 10, 100, 1000, 10000, 100000};
    for (int i = 0; i < 20000; ++i) {
        const double m = static_cast<double>(rng() % (i % 2 ? 1000000000000000ull : 100000ull));
        values.push_back((i % 3 ? 1 : -1) * m / scales[rng() % 6]);
        values.push_back(static_cast<double>(rng() >> 11) * 0x1.0p-53 * scales[rng() % 6]);
    }
    values.insert(values.end(),
                  {0.1, 0.3, 1e-4, 9.999e-5, 999999999999999.0, 1e15, 123456789012345.6, 0.5, 2.5});
    for (double v : values) {
        const std::string text = format_f64(v);
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        EXPECT_EQ(significant_digits(text), significant_digits(std::string_view(buf, r.ptr - buf))) << text;
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, v) << text;
    }
}

TEST(JsonWriter, F32UsesItsOwnDigitsAndRange) {
    struct Case {
        float value;
        std::string_view text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},  // the f64 of this float would need 17 digits
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e38"},
        {-0.0f, "-0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_f32(c.value), c.text) << c.text;
    EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
    std::string out;
    const char raw[] = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 / \0end";
    write_string(out, std::string_view(raw, sizeof raw - 1));
    EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9 / \\u0000end\"");
    // Specials at every position of a 16-byte block and in the tail.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string s(40, 'x');
        s[at] = '"';
        std::string written;
        write_string(written, s);
        EXPECT_EQ(written, "\"" + s.substr(0, at) + "\\\"" + s.substr(at + 1) + "\"") << at;
    }
}

// The escape of every byte, written the slow way, for the table test below.
std::string quoted_slowly(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Short strings and keys are copied a word at a time, with overlapping words at the end and halves
// under eight bytes: every length, with each kind of special byte at each place (and bytes next to
// the specials' values, which must not be taken for them), must come out as the slow form does.
TEST(JsonWriter, EveryShortLengthEscapesWhereverTheSpecialFalls) {
    const unsigned char specials[] = {'"',  '\\', 0x00, 0x1F, '\n', 0x7F, 0x80,
                                      0xFF, '!',  '#',  '[',  ']',  0x20};
    for (std::size_t n = 0; n <= 80; ++n) {
        std::string plain(n, 'a');
        for (std::size_t k = 0; k < n; ++k)
            plain[k] = static_cast<char>('a' + k % 26);
        std::string written;
        write_string(written, plain);
        ASSERT_EQ(written, quoted_slowly(plain)) << n;
        for (std::size_t at = 0; at < n; ++at)
            for (unsigned char special : specials) {
                std::string s = plain;
                s[at] = static_cast<char>(special);
                written.clear();
                write_string(written, s);
                ASSERT_EQ(written, quoted_slowly(s))
                    << "length " << n << " at " << at << " byte " << int(special);
                Object o;
                o.set(s, Value(1));
                o.set("", Value(0));  // sorts first: the key is written after a comma
                ASSERT_EQ(to_text(Value(o)), "{\"\":0," + quoted_slowly(s) + ":1}") << n << " " << at;
            }
    }
}

// Long strings are escaped sixteen bytes at a time on the SSE2 path (a block is stored, then each
// special in it escaped in place and the rest stored again), two blocks of 32 at a time on the
// AVX-512 one (a block's two-byte escapes in one expansion, one block alone where only that is left
// or the other holds a control of the long form) and eight at a time on the plain one.
// Dense and sparse specials, runs of them, and every length around the blocks' borders.
TEST(JsonWriter, LongStringsComeOutAsTheSlowFormOnBothPaths) {
    const std::string alphabet[] = {"a",
                                    "b",
                                    " ",
                                    "\"",
                                    "\\",
                                    "\n",
                                    "\t",
                                    "\r",
                                    "\b",
                                    "\f",
                                    "\x01",
                                    "\x1f",
                                    "\x7f",
                                    "\xC3\xA9",
                                    "\xE2\x80\xA8",
                                    "\xF0\x9F\x98\x80",
                                    std::string(1, '\0')};
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (std::size_t n = 60; n <= 140; ++n)
        for (int density : {0, 1, 5, 9}) {
            std::uniform_int_distribution<int> special(0, 9);
            std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
            std::string text;
            while (text.size() < n)
                text += special(rng) < density ? alphabet[pick(rng)] : std::string("x");
            texts.push_back(text);
        }
    // Bytes with a two-byte escape only: the blocks the byte shuffle (quotes and backslashes) and the
    // byte expansion (those and \b \t \n \f \r) take whole, with every pattern of marks in a block;
    // and the same with a control character of the long form among them, here and there, which
    // sends its block the in-place way.
    const std::string pairs[] = {"\"", "\\", "a", "\xC3\xA9"};
    const std::string two_byte_forms[] = {"\"", "\\", "\n", "\t", "\r", "\b", "\f", "a", "\xE4\xB8\xAD"};
    for (int t = 0; t < 400; ++t) {
        std::uniform_int_distribution<std::size_t> pick(0, std::size(pairs) - 1);
        std::uniform_int_distribution<std::size_t> pick_form(0, std::size(two_byte_forms) - 1);
        std::uniform_int_distribution<int> long_form(0, 150);
        std::string text, forms, mixed;
        while (text.size() < 200)
            text += pairs[pick(rng)];
        while (forms.size() < 200)
            forms += two_byte_forms[pick_form(rng)];
        while (mixed.size() < 200)
            mixed += long_form(rng) == 0 ? std::string(1, '\x1b') : two_byte_forms[pick_form(rng)];
        texts.insert(texts.end(), {text, forms, mixed});
    }
    std::string big;
    while (big.size() < 100000)
        big += "data: {\"content\":\"caf\xC3\xA9 \\\"q\\\" \\t\xE4\xB8\xAD\xF0\x9F\x98\x80\"}\n\n";
    texts.push_back(big);
    texts.push_back(std::string(5000, '"'));  // every byte escaped: the room grows as it goes
    texts.push_back(std::string(5000, '\x01'));
    texts.push_back(std::string(5000, '\n'));  // every byte doubled: the longest expansion
    test::on_both_paths([&] {
        for (const std::string& text : texts) {
            std::string written = "kept";
            write_string(written, text);
            ASSERT_EQ(written, "kept" + quoted_slowly(text)) << text.size();
        }
    });
}

TEST(JsonWriter, CompactText) {
    Object o{
        {"b", Array{Value(1), Value(-2), Value(2.5), Value(), Value(true)}}, {"a", "x"}, {"c", Object{}}};
    EXPECT_EQ(to_text(Value(o)), R"({"a":"x","b":[1,-2,2.5,null,true],"c":{}})");
    EXPECT_EQ(to_text(Value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(to_text(Value(5.0)), "5.0");
    std::string appended = "x";
    write(appended, Value(Array{}));
    EXPECT_EQ(appended, "x[]");
}

TEST(JsonWriter, PrettyText) {
    auto v = parse(R"({"b":[1,{"x":[]},[]],"a":{"k":"v, \"} ["},"e":{}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_pretty_text(*v),
              "{\n"
              "  \"a\": {\n"
              "    \"k\": \"v, \\\"} [\"\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": []\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"e\": {}\n"
              "}");
    EXPECT_EQ(to_pretty_text(Value(Array{})), "[]");
    EXPECT_EQ(to_pretty_text(Value("s")), "\"s\"");
    EXPECT_EQ(reindent("[ 1 ,\n 2 ]"), "[\n  1,\n  2\n]");
}

TEST(JsonWriter, Describe) {
    EXPECT_EQ(describe(Value()), "null");
    EXPECT_EQ(describe(Value(false)), "boolean `false`");
    EXPECT_EQ(describe(Value(5)), "integer `5`");
    EXPECT_EQ(describe(Value(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value(5.0)), "floating point `5.0`");
    EXPECT_EQ(describe(Value(1e300)), "floating point `1e300`");
    EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
    EXPECT_EQ(describe(Value(Array{})), "sequence");
    EXPECT_EQ(describe(Value(Object{})), "map");
}

TEST(JsonWriter, RoundTripsWhatWasRead) {
    const std::string_view texts[] = {
        R"({"a":[1,-1,0.5,1e-7,1.7976931348623157e308,"\u0000\u001f\"\\"],"b":{"":null}})",
        "\"\xf0\x9f\x98\x80\x7f\"",
    };
    for (std::string_view t : texts) {
        auto v = parse(t);
        ASSERT_TRUE(v) << t;
        auto again = parse(to_text(*v));
        ASSERT_TRUE(again) << to_text(*v);
        EXPECT_EQ(*again, *v) << t;
    }
}

}  // namespace
}  // namespace velmoran::json
