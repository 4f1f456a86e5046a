// The text reader: every syntax refusal with its position, numbers, strings, nesting.
#include "json/reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "json/writer.h"

namespace velmoran::json {
namespace {

// Feeds texts to parse and compares either the refusal, with its line and column, or the compact
// text written back from what was read. The outcome function folds both into one string, so a
// table row needs a single expected text and tests that build long inputs can use it directly.
// Because accepted values pass through to_text, these checks rely on the writer as well. What the
// text form cannot show, such as exact doubles and the stored kind of a number, is checked on the
// values themselves in the last two tests.
struct Case {
    std::string_view name;
    std::string text;
    std::string_view expected;  // the refusal, or the compact text of what was read
};

std::string outcome(std::string_view text) {
    auto v = parse(text);
    return v ? to_text(*v) : v.error().message;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run lists each row that fails.
void expect_outcomes(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.text), c.expected) << c.name << ": " << c.text;
}

TEST(JsonReader, DocumentLevel) {
    expect_outcomes({
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"only white space", " \n\t\r", "EOF while parsing a value at line 2 column 2"},
        {"white space around", " \t\r\n[1] \n", "[1]"},
        {"trailing characters", "{}x", "trailing characters at line 1 column 3"},
        {"second value", "1 2", "trailing characters at line 1 column 3"},
        {"form feed is not white space", "\f1", "expected value at line 1 column 1"},
        {"non-breaking space is not white space",
         "\xc2\xa0"
         "1",
         "expected value at line 1 column 1"},
        {"unexpected byte", "?", "expected value at line 1 column 1"},
        {"column counts bytes in the line", "[1,\n  2,\n  x]", "expected value at line 3 column 3"},
        {"lone closing bracket", "]", "expected value at line 1 column 1"},
    });
}

// A literal is chosen by its first letter and then matched byte by byte. "nulx" fails at column 4,
// the wrong letter, while "nul" merely runs out of text; "True" fails at once because no value
// starts with a capital T.
TEST(JsonReader, Literals) {
    expect_outcomes({
        {"all three", "[null,true,false]", "[null,true,false]"},
        {"misspelt", "nul", "EOF while parsing a value at line 1 column 3"},
        {"wrong letter", "nulx", "expected ident at line 1 column 4"},
        {"capitalised", "True", "expected value at line 1 column 1"},
        {"cut true", "[tr", "EOF while parsing a value at line 1 column 3"},
        {"wrong in false", "fals3", "expected ident at line 1 column 5"},
    });
}

// The message for a cut text tells what was due. After `[1` a comma or bracket could follow, so
// the list is unfinished; after `[1,` an element must follow, so a value is missing. A trailing
// comma is reported at the closing bracket: column 5 in `[1, ]`.
TEST(JsonReader, Arrays) {
    expect_outcomes({
        {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma after space", "[1, ]", "trailing comma at line 1 column 5"},
        {"leading comma", "[,1]", "expected value at line 1 column 2"},
        {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"open", "[", "EOF while parsing a list at line 1 column 1"},
        {"open after element", "[1", "EOF while parsing a list at line 1 column 2"},
        {"open after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"wrong closer", "[1}", "expected `,` or `]` at line 1 column 3"},
        {"empty and nested", "[[],[[]],{}]", "[[],[[]],{}]"},
    });
}

// Keys are ordered by their bytes: `B` is 0x42, `_` is 0x5f, `b` is 0x62 and é starts with 0xc3,
// which gives the order B, _, b, é.
TEST(JsonReader, Objects) {
    expect_outcomes({
        {"keys sorted, last repeat wins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {"byte order not locale", R"({"b":1,"B":2,"_":3,"\u00e9":4})",
         "{\"B\":2,\"_\":3,\"b\":1,\"\xc3\xa9\":4}"},
        {"trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
        {"later key not a string", R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"open", "{", "EOF while parsing an object at line 1 column 1"},
        {"open after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"open after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"open after value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"open after comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"leading comma", "{,}", "key must be a string at line 1 column 2"},
        {"one key order after another",
         R"([{"b":1,"a":2},{"b":3,"a":4},{"d":5,"c":6},{"a":7,"b":8},{"b":9,"b":0}])",
         R"([{"a":2,"b":1},{"a":4,"b":3},{"c":6,"d":5},{"a":7,"b":8},{"b":0}])"},
    });
    // Past the small-object sort: 40 keys in descending order, one of them repeated.
    std::string text = "{";
    std::string sorted = "{";
    // Writes k139 down to k100. Starting at 100 gives each key three digits, so byte order and
    // number order agree and the expected text can be built by counting up.
    for (int i = 39; i >= 0; --i)
        text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
    // k120 already stands in the text with the value 20. This later repeat must replace that value
    // while the key stays in its sorted place.
    text += "\"k120\":\"last\"}";
    // Builds the 40 keys in ascending order, with "last" at i == 20, which is k120.
    for (int i = 0; i < 40; ++i)
        sorted += (i ? ",\"k" : "\"k") + std::to_string(100 + i) +
                  "\":" + (i == 20 ? "\"last\"" : std::to_string(i));
    EXPECT_EQ(outcome(text), sorted + "}");
}

// Integers that fit 64 bits stay exact: 9007199254740993 is 2^53 + 1, which a double could not
// hold. Too large a float is refused, but one too small becomes zero with its sign kept, and a
// zero stays zero whatever its exponent. In `0x10` the 0 is a complete number, so the x counts as
// trailing text and not as a bad digit.
TEST(JsonReader, Numbers) {
    expect_outcomes({
        {"integers", "[0,-0,1,-1,18446744073709551615,-9223372036854775808]",
         "[0,-0.0,1,-1,18446744073709551615,-9223372036854775808]"},
        {"beyond u64 is a float", "18446744073709551616", "1.8446744073709552e19"},
        {"beyond i64 is a float", "-9223372036854775809", "-9.223372036854776e18"},
        {"fraction and exponent", "[1.5,1e2,1E-2,2.5e+3,-0.0]", "[1.5,100.0,0.01,2500.0,-0.0]"},
        {"out of range", "[1e400]", "number out of range at line 1 column 6"},
        {"negative out of range", "-1.8e308", "number out of range at line 1 column 8"},
        {"long integer out of range", "1" + std::string(400, '0'),
         "number out of range at line 1 column 401"},
        {"underflow is zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
        {"huge exponent of zero", "0e99999999999", "0.0"},
        {"huge negative exponent", "-5e-99999999999", "-0.0"},
        // Refused at the exponent digit that no longer fits 32 bits.
        {"huge exponent", "1e99999999999", "number out of range at line 1 column 11"},
        {"correctly rounded", "[0.1,2.2250738585072011e-308,9007199254740993]",
         "[0.1,2.225073858507201e-308,9007199254740993]"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"minus leading zero", "-01", "invalid number at line 1 column 3"},
        {"leading plus", "+1", "expected value at line 1 column 1"},
        {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus letter", "-x", "invalid number at line 1 column 2"},
        {"no fraction digits", "1.x", "invalid number at line 1 column 3"},
        {"fraction at end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"leading dot", ".5", "expected value at line 1 column 1"},
        {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"exponent letter", "1ex", "invalid number at line 1 column 3"},
        {"infinity word", "inf", "expected value at line 1 column 1"},
        {"nan word", "[NaN]", "expected value at line 1 column 2"},
        {"hex", "0x10", "trailing characters at line 1 column 2"},
    });
}

TEST(JsonReader, Strings) {
    expect_outcomes({
        {"escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {"unicode escapes", R"("\u00e9\u20AC\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"raw UTF-8", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"unterminated", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"control character", "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"raw newline", "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"escape at end", "\"\\", "EOF while parsing a string at line 1 column 2"},
        {"short hex", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"bad hex", R"("\u12x4")", "invalid escape at line 1 column 7"},
        {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
        {"leading surrogate then text", R"("\ud800x")", "unexpected end of hex escape at line 1 column 7"},
        {"leading surrogate then other escape", R"("\ud800\n")",
         "unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate at end", "\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"two leading surrogates", R"("\ud800\ud800")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"invalid UTF-8 after the string", "[\"a\xff\"]", "invalid unicode code point at line 1 column 5"},
        {"overlong", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"truncated sequence", "\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        {"invalid UTF-8 in a key", "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        {"control character wins over bad UTF-8", "\"\xff\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"DEL is not a control character", "\"\x7f\"", "\"\x7f\""},
    });
}

TEST(JsonReader, LongStringsAreScannedWhole) {
    // Past the 16-byte blocks: specials found at every offset of a block and in the tail.
    for (std::size_t len : {0u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        // The lengths lie on both sides of 16 and 32, so the byte of interest falls at the end of
        // a block, at the start of the next or in a shorter rest.
        std::string body(len, 'a');
        EXPECT_EQ(outcome("\"" + body + "\""), "\"" + body + "\"") << len;
        EXPECT_EQ(outcome("\"" + body + "\\n\""), "\"" + body + "\\n\"") << len;
        // The opening quote is column 1 and the body takes the next len columns, so the control
        // character is at len + 2: column 18 for a body of 16.
        EXPECT_EQ(outcome("\"" + body + "\x01\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                      std::to_string(len + 2))
            << len;
        // A three-byte character between two bodies must neither end the scan nor be split,
        // wherever it falls across a block edge.
        EXPECT_EQ(outcome("\"" + body + "\xe2\x82\xac" + body + "\""),
                  "\"" + body + "\xe2\x82\xac" + body + "\"")
            << len;
        // The bad byte comes straight after the opening quote, yet the refusal is placed at the
        // closing quote, len + 3: one column each for the two quotes and the bad byte, plus the
        // body.
        EXPECT_EQ(outcome("\"\xe2" + body + "\""),
                  "invalid unicode code point at line 1 column " + std::to_string(len + 3))
            << len;
    }
}

TEST(JsonReader, NestingLimit) {
    // 127 open brackets are the deepest nesting accepted. The 128th is refused as soon as it is
    // met, at column 128, before its content is looked at.
    EXPECT_EQ(outcome(std::string(127, '[') + std::string(127, ']')),
              std::string(127, '[') + std::string(127, ']'));
    EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Objects count towards the same limit as arrays. Each level `{"a":` takes 5 bytes, so the
    // 128th brace is at 127 * 5 + 1 = 636. The text is never closed, but the limit is reached
    // before its end.
    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(outcome(objects), "recursion limit exceeded at line 1 column 636");
    // Many siblings are not depth: 10000 empty arrays side by side read back unchanged.
    std::string flat;
    // The first round writes the outer bracket with the first empty array, the others add a comma
    // and an array. Depth never passes 2, so this fails if closing an array does not lower the
    // count.
    for (int i = 0; i < 10000; ++i)
        flat += i ? ",[]" : "[[]";
    EXPECT_EQ(outcome(flat + "]"), flat + "]");
}

// Decimal texts of every shape, read both through the reader and std::from_chars: the reader's
// shortcut for short decimals must give the same double in every case.
TEST(JsonReader, FloatsMatchCorrectRounding) {
    // A fixed seed gives the same stream of numbers on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; ++i)
            d += static_cast<char>('0' + rng() % 10);
        return d;
    };
    for (int i = 0; i < 20000; ++i) {
        // Every third text has a single digit before the point, the others up to eight. Going
        // through std::to_string avoids leading zeros, which the reader would refuse.
        std::string text = (rng() % 2 ? "-" : "") + std::to_string(rng() % (i % 3 == 0 ? 10 : 100000000));
        // One to twenty fraction digits, so the total runs from a few digits to more than a double
        // can hold exactly.
        text += "." + digits(1 + static_cast<int>(rng() % 20));
        // About a third get an exponent from -30 to 29. With at most eight digits before the
        // point, the values stay far inside the range of a double, so neither side has an overflow
        // to report.
        if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        // Compared without tolerance, since a result one step away from the nearest double already
        // counts as wrong.
        ASSERT_EQ(v->as_f64(), expected) << text;
        // -0.0 and 0.0 compare equal, so a lost minus on a zero would pass the line above; only
        // the sign bit shows it.
        ASSERT_EQ(std::signbit(v->as_f64()), std::signbit(expected)) << text;
    }
}

// Looks at the stored kind, which decides how from_value treats a number. A fraction makes a float
// even for a whole number, and -0 has to be one because an integer has no negative zero.
TEST(JsonReader, NumberKinds) {
    auto v = parse("[5,-5,5.0,-0,18446744073709551616]");
    ASSERT_TRUE(v);
    const Array& a = v->as_array();
    EXPECT_TRUE(a[0].is_u64());
    EXPECT_TRUE(a[1].is_i64());
    EXPECT_TRUE(a[2].is_f64());
    EXPECT_TRUE(a[3].is_f64());
    EXPECT_TRUE(std::signbit(a[3].as_f64()));
    EXPECT_TRUE(a[4].is_f64());
    // 18446744073709551616 is 2^64, a power of two that a double holds exactly, so plain equality
    // is right here.
    EXPECT_EQ(a[4].as_f64(), 18446744073709551616.0);
}

}  // namespace
}  // namespace velmoran::json
