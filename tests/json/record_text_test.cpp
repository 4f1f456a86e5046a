// Records read from JSON text: the same forms as from parsed values, plus duplicate fields,
// trailing characters and positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"
#include "json/zoo.h"

namespace velmoran::zoo {
namespace {

// `text` owns its characters because some rows build it at run time by joining strings, while
// `name` and `expected` only view literals.
struct Case {
    std::string_view name;
    std::string text;
    std::string_view expected;  // the refusal, or "" when the text reads
};

// Reads each text as T and compares the whole message, position included. A row that expects ""
// only asserts that the text reads, not which value it gives. EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch.
template <class T>
void expect_refusals(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto r = json::from_text<T>(c.text);
        EXPECT_EQ(r ? std::string() : r.error().message, c.expected) << c.name << ": " << c.text;
    }
}

// Pairs a nested record with a raw value, so one type can show both how positions carry into inner
// records and how deep a raw value may nest.
struct Outer {
    Point p;
    json::Value raw;
};

}  // namespace
}  // namespace velmoran::zoo

// An explicit specialization has to be declared in a namespace that encloses the template's own,
// so the zoo and unnamed namespaces are closed before it and reopened after. It must also come
// before the first read of Outer.
template <>
struct velmoran::json::Describe<velmoran::zoo::Outer> {
    using O = velmoran::zoo::Outer;
    // Both fields are defaulted, so `{}` reads as an Outer even though Point on its own requires
    // `a`. Once `p` is given, Point's own presence rules apply inside it.
    static constexpr auto record =
        json::record<O>("Outer", json::defaulted("p", &O::p), json::defaulted("raw", &O::raw));
};

namespace velmoran::zoo {
namespace {

// Columns count from 1 and name the last byte taken when the refusal is made. In `{"a":1,"a":2}`
// the second key spans columns 8 to 10, so the duplicate is refused at 10, before its value is
// looked at. A missing field shows up only at the closing brace, which is column 2 for `{}`.
TEST(JsonRecordText, ObjectForm) {
    // The keys come in the reverse of the declared order and white space surrounds the object;
    // neither matters to the result.
    auto p = json::from_text<Point>(R"( {"c": 3, "b": "x", "a": -1} )");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, (Point{-1, "x", 3}));
    auto minimal = json::from_text<Point>(R"({"a":1,"zz":{"deep":[1,{"x":null}],"e":"\ud800"}})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(*minimal, (Point{1, "", std::nullopt}));
    // A wrong scalar is consumed before it is refused, so `{"a":"x"}` reports column 8, its
    // closing quote. A sequence or map is refused before its bracket is taken, so `{"a":[1]}`
    // reports column 5, the colon. Skipped values are still checked for syntax, as `01` shows, but
    // not for number range: `1e999` passes. A null for `c` counts as given, so a second `c` is a
    // duplicate.
    expect_refusals<Point>({
        {"missing", "{}", "missing field `a` at line 1 column 2"},
        {"duplicate at its key", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {"duplicate after null", R"({"c":null,"c":1,"a":1})", "duplicate field `c` at line 1 column 13"},
        {"case-sensitive keys", R"({"A":1})", "missing field `a` at line 1 column 7"},
        {"string for an integer", R"({"a":"x"})",
         "invalid type: string \"x\", expected i64 at line 1 column 8"},
        {"sequence is not consumed", R"({"a":[1]})",
         "invalid type: sequence, expected i64 at line 1 column 5"},
        {"map", R"({"a":{}})", "invalid type: map, expected i64 at line 1 column 5"},
        {"float for an integer", R"({"a":5.0})",
         "invalid type: floating point `5.0`, expected i64 at line 1 column 8"},
        {"null for a defaulted text", R"({"a":1,"b":null})",
         "invalid type: null, expected a string at line 1 column 15"},
        {"bad value of an unknown key", R"({"a":1,"zz":[1,}])", "expected value at line 1 column 16"},
        {"unknown key skips numbers unchecked", R"({"a":1,"zz":[1e999,-0]})", ""},
        {"unknown key still needs JSON", R"({"a":1,"zz":01})", "invalid number at line 1 column 14"},
        {"invalid UTF-8 in a skipped string", "{\"a\":1,\"zz\":\"\xff\"}",
         "invalid unicode code point at line 1 column 15"},
        {"control character in a skipped string", "{\"a\":1,\"zz\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"open", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"second value", R"({"a":1} {})", "trailing characters at line 1 column 9"},
        {"white space after", "{\"a\":1}\n\t ", ""},
        {"not a record", R"("x")", "invalid type: string \"x\", expected struct Point at line 1 column 3"},
        {"number", "5", "invalid type: integer `5`, expected struct Point at line 1 column 1"},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"bad literal", "nul", "EOF while parsing a value at line 1 column 3"},
    });
}

// Elements fill the fields in declared order: `a`, `b`, `c`. Here the optional field has to be
// given, if only as null, while a defaulted one may be left off the end.
TEST(JsonRecordText, ArrayForm) {
    auto p = json::from_text<Point>(R"([1,"x",null])");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Point{1, "x", std::nullopt}));
    // The reported length is the index of the first field that could not be filled, not always the
    // number of elements. For `[1]`, `b` takes its default and `c` at index 2 is missing, hence
    // length 2. Reading stops after the third field, so a fourth element is refused as trailing
    // characters at its first byte, without a count.
    expect_refusals<Point>({
        {"empty", "[]", "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
        {"optional must be given", "[1,\"x\"]",
         "invalid length 2, expected struct Point with 3 elements at line 1 column 7"},
        {"defaulted before a missing one", "[1]",
         "invalid length 2, expected struct Point with 3 elements at line 1 column 3"},
        {"one too many", R"([1,"x",null,4])", "trailing characters at line 1 column 13"},
        {"extra comma", R"([1,"x",null,])", "trailing comma at line 1 column 13"},
        {"element type", R"(["1"])", "invalid type: string \"1\", expected i64 at line 1 column 4"},
        {"open", "[1,", "EOF while parsing a value at line 1 column 3"},
    });
}

// The record's own brace counts as one level. With 126 brackets inside it the depth is 127, which
// reads; the 127th bracket is level 128 and is refused. That bracket sits at column 134, after the
// 7 bytes of `{"raw":`. The value of an unknown key is skipped without this limit, so 1000 levels
// pass there.
TEST(JsonRecordText, NestedRecordsAndNesting) {
    expect_refusals<Outer>({
        {"nested missing", R"({"p":{}})", "missing field `a` at line 1 column 7"},
        {"nested array form", R"({"p":[1]})",
         "invalid length 2, expected struct Point with 3 elements at line 1 column 8"},
        {"defaulted nested record", R"({})", ""},
        {"126 levels inside the record", "{\"raw\":" + std::string(126, '[') + std::string(126, ']') + "}",
         ""},
        {"the 128th level", "{\"raw\":" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 134"},
        {"skipped values have no limit", "{\"zz\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
         ""},
    });
}

// No field of Everything is required, so each row can give a single key and fail, or pass, on that
// field alone.
TEST(JsonRecordText, FieldTypes) {
    // An integer outside the field's range is an "invalid value", while a wrong kind is an
    // "invalid type". 18446744073709551616 is one past the largest u64, so it arrives as a
    // floating point number and is refused by type instead. In the row with a repeated map key,
    // the first value is still checked against i64, although a later one would replace it.
    expect_refusals<Everything>({
        {"u8 range", R"({"small":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
        {"u16 negative", R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {"u64 max", R"({"big":18446744073709551615})", ""},
        {"u64 beyond", R"({"big":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {"usize", R"({"size":true})", "invalid type: boolean `true`, expected usize at line 1 column 12"},
        {"i32", R"({"delta":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
        {"float takes integers", R"({"ratio":1,"weight":-3})", ""},
        {"float refuses strings", R"({"weight":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 13"},
        {"bool", R"({"flag":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 14"},
        {"list", R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        {"list element", R"({"tags":["a",1]})",
         "invalid type: integer `1`, expected a string at line 1 column 14"},
        {"list trailing comma", R"({"tags":["a",]})", "trailing comma at line 1 column 14"},
        {"map", R"({"ordered":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {"map value", R"({"ordered":{"a":"x"}})",
         "invalid type: string \"x\", expected i64 at line 1 column 19"},
        {"map repeat keeps the last", R"({"ordered":{"a":"x","a":1}})",
         "invalid type: string \"x\", expected i64 at line 1 column 19"},
        {"optional list null", R"({"maybeList":null})", ""},
        {"optional list", R"({"maybeList":[true]})",
         "invalid type: boolean `true`, expected i64 at line 1 column 18"},
        {"optional raw", R"({"maybeRaw":{"b":1,"a":2}})", ""},
        {"raw nested error", R"({"raw":[1,}])", "expected value at line 1 column 11"},
    });
    // `ordered` repeats "b": inside a map the last value wins, giving 3, whereas a repeated record
    // key is refused as a duplicate.
    auto e = json::from_text<Everything>(
        R"({"ordered":{"b":2,"a":1,"b":3},"unordered":{"x":true},"maybeRaw":null,"raw":null,"size":7,"ratio":0.1})");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->ordered, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 3}}));
    EXPECT_EQ(e->unordered.at("x"), true);
    // Null means none for the optional raw field, but the plain `raw` field keeps it as a null
    // value.
    EXPECT_EQ(e->maybe_raw, std::nullopt);
    EXPECT_TRUE(e->raw.is_null());
    EXPECT_EQ(e->size, 7u);
    // The comparison is between floats and exact, so 0.1 has to be rounded to the nearest float,
    // as the literal is.
    EXPECT_EQ(e->ratio, 0.1f);
}

}  // namespace
}  // namespace velmoran::zoo
