// Reading from parsed values: the path IPC arguments take. Refusals carry no position.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/refusals.h"

namespace velmoran::json {
namespace {

using test_support::expect_refusals;

// Checks from_value for numbers, strings, booleans, containers and optionals, starting from values
// that are already parsed or built in place. Refusals are listed in tables of a name, a JSON text
// and the expected message, where an empty message means the text is read. Successful conversions
// whose result matters are compared directly. Since parsing comes first, its choices, such as
// which numbers become floats and which repeated key survives, shape what from_value sees.
TEST(JsonFromValue, Integers) {
    // An integer outside the range is an "invalid value", while any other kind is an "invalid
    // type". Being written as a float is enough for the second: 5.0 and 1e3 are refused although
    // both are whole numbers.
    expect_refusals<std::uint8_t>({
        {"in range", "255", ""},
        {"above u8", "300", "invalid value: integer `300`, expected u8"},
        {"negative", "-1", "invalid value: integer `-1`, expected u8"},
        {"float", "5.0", "invalid type: floating point `5.0`, expected u8"},
        {"exponent", "1e3", "invalid type: floating point `1000.0`, expected u8"},
        {"string of digits", R"("5")", "invalid type: string \"5\", expected u8"},
        {"null", "null", "invalid type: null, expected u8"},
        {"bool", "true", "invalid type: boolean `true`, expected u8"},
        {"array", "[1]", "invalid type: sequence, expected u8"},
        {"object", "{}", "invalid type: map, expected u8"},
    });
    expect_refusals<std::uint16_t>({{"above", "65536", "invalid value: integer `65536`, expected u16"}});
    expect_refusals<std::uint32_t>(
        {{"above", "4294967296", "invalid value: integer `4294967296`, expected u32"}});
    // 18446744073709551615 is 2^64 - 1, the largest integer the parser keeps as one. One more and
    // it is already a float when from_value sees it, hence a refusal of type and not of range.
    expect_refusals<std::uint64_t>({
        {"max", "18446744073709551615", ""},
        {"beyond 64 bits is a float", "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"minus zero is a float", "-0", "invalid type: floating point `-0.0`, expected u64"},
    });
    // The message uses the name usize, not that of a fixed-width type of the same size.
    expect_refusals<usize>({{"named usize", "-3", "invalid value: integer `-3`, expected usize"}});
    expect_refusals<std::int32_t>({
        {"min", "-2147483648", ""},
        {"below", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"above", "2147483648", "invalid value: integer `2147483648`, expected i32"},
    });
    // The two ends differ: 9223372036854775808 still fits an unsigned 64-bit integer and is
    // refused by value, but one below the minimum fits no 64-bit integer, so it arrives as a float
    // and is refused by type.
    expect_refusals<std::int64_t>({
        {"min", "-9223372036854775808", ""},
        {"above", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"below is a float", "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
    });
    EXPECT_EQ(*from_value<std::int64_t>(Value(-5)), -5);
    EXPECT_EQ(*from_value<usize>(Value(7)), 7u);
}

TEST(JsonFromValue, FloatsTakeAnyNumber) {
    EXPECT_EQ(*from_value<double>(Value(5)), 5.0);
    EXPECT_EQ(*from_value<double>(Value(-5)), -5.0);
    // The stored double is narrowed to float, so the result must equal 0.1f and not the double
    // 0.1.
    EXPECT_EQ(*from_value<float>(Value(0.1)), 0.1f);
    expect_refusals<double>({{"string", R"("1.5")", "invalid type: string \"1.5\", expected f64"}});
    expect_refusals<float>({{"null", "null", "invalid type: null, expected f32"}});
}

TEST(JsonFromValue, StringsAndBooleans) {
    EXPECT_EQ(*from_value<std::string>(Value(" a\u00e9 ")), " a\u00e9 ");
    expect_refusals<std::string>({
        {"null", "null", "invalid type: null, expected a string"},
        {"number", "5", "invalid type: integer `5`, expected a string"},
        {"negative", "-5", "invalid type: integer `-5`, expected a string"},
    });
    EXPECT_EQ(*from_value<bool>(Value(false)), false);
    expect_refusals<bool>({
        {"string", R"("true")", "invalid type: string \"true\", expected a boolean"},
        {"number", "1", "invalid type: integer `1`, expected a boolean"},
    });
}

TEST(JsonFromValue, FoundStringsAreQuotedLikeDebugText) {
    expect_refusals<bool>({
        {"escapes", R"("a\"b\\c\n\r\t\u0000")",
         R"(invalid type: string "a\"b\\c\n\r\t\0", expected a boolean)"},
        {"other controls", R"("\u001b\u007f\u0085")",
         R"(invalid type: string "\u{1b}\u{7f}\u{85}", expected a boolean)"},
        {"non-ASCII as is", "\"\xc3\xa9\xe2\x82\xac\"",
         "invalid type: string \"\xc3\xa9\xe2\x82\xac\", expected a boolean"},
    });
}

TEST(JsonFromValue, ContainersAndOptionals) {
    EXPECT_EQ(*from_value<std::vector<std::int64_t>>(*parse("[1,-2]")), (std::vector<std::int64_t>{1, -2}));
    // Elements are read in order and the first refusal ends the reading, so "x" is named and 2.5
    // is not.
    expect_refusals<std::vector<std::int64_t>>({
        {"object", "{}", "invalid type: map, expected a sequence"},
        {"first failing element", R"([1,"x",2.5])", "invalid type: string \"x\", expected i64"},
    });
    // The repeated `b` is settled by parse, where the last one wins, so the map gets "3".
    auto m = from_value<std::map<std::string, std::string>>(*parse(R"({"b":"2","a":"1","b":"3"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
    auto u = from_value<std::unordered_map<std::string, bool>>(*parse(R"({"x":true})"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->at("x"), true);
    expect_refusals<std::map<std::string, std::string>>({
        {"array", "[]", "invalid type: sequence, expected a map"},
        {"value", R"({"a":1})", "invalid type: integer `1`, expected a string"},
    });
    EXPECT_EQ(*from_value<std::optional<std::int64_t>>(Value()), std::nullopt);
    EXPECT_EQ(*from_value<std::optional<std::int64_t>>(Value(3)), 3);
    // A value other than null is read as the inner type, and the refusal is that type's own, with
    // no mention of the optional.
    expect_refusals<std::optional<std::int64_t>>(
        {{"inner type", "true", "invalid type: boolean `true`, expected i64"}});
    expect_refusals<std::optional<Value>>({{"anything", R"({"a":[1,null]})", ""}});
    // Null becomes an empty optional here, not an optional holding a null Value; a plain Value, as
    // below, keeps the null.
    EXPECT_EQ(*from_value<std::optional<Value>>(Value()), std::nullopt);
    EXPECT_EQ(*from_value<Value>(Value()), Value());
}

}  // namespace
}  // namespace velmoran::json
