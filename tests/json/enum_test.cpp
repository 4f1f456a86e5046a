// Enums on both reading paths (they word several cases differently) and their written form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/zoo.h"

namespace velmoran::zoo {
namespace {

// Reads JSON texts into enums by two routes, json::parse followed by from_value, and from_text
// directly, and compares the refusal of each with its own column of a table. A row holds both
// expected refusals because the routes word some cases differently and only the text route gives a
// position. Most tables go through expect_both; texts that parse itself would refuse need a loop
// of their own. The last test goes the other way, from enums to text and back.
struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view from_value;  // refusal on the parsed-value path ("" when read)
    std::string_view from_text;   // refusal on the text path
};

// Works only for texts that are valid JSON, since the first route needs a parsed value. Success is
// turned into an empty string, so one comparison covers both outcomes; the value that was read is
// not itself compared.
template <class T>
void expect_both(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto v = json::parse(c.text);
        // Guards the dereference below. On failure ASSERT_TRUE returns from this function, so the
        // remaining rows of the table are skipped too.
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        auto a = json::from_value<T>(*v);
        EXPECT_EQ(a ? std::string() : a.error().message, c.from_value)
            << "parsed path, " << c.name << ": " << c.text;
        auto b = json::from_text<T>(c.text);
        EXPECT_EQ(b ? std::string() : b.error().message, c.from_text)
            << "text path, " << c.name << ": " << c.text;
    }
}

TEST(JsonEnum, PlainUnitVariants) {
    // Columns count bytes from 1 and include the quotes: `"nobody"` ends at column 8. With two
    // keys the text route stops at column 12, the last byte of `null`, because it expects the
    // closing brace next and finds a comma.
    expect_both<Role>({
        {"text", R"("user")", "", ""},
        {"one-key object with null", R"({"assistant":null})", "", ""},
        {"unknown", R"("nobody")", "unknown variant `nobody`, expected `user` or `assistant`",
         "unknown variant `nobody`, expected `user` or `assistant` at line 1 column 8"},
        {"case-sensitive", R"("User")", "unknown variant `User`, expected `user` or `assistant`",
         "unknown variant `User`, expected `user` or `assistant` at line 1 column 6"},
        {"unit content must be null", R"({"user":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"two keys", R"({"user":null,"x":1})", "invalid value: map, expected map with a single key",
         "expected value at line 1 column 12"},
        {"empty object", "{}", "invalid value: map, expected map with a single key",
         "expected value at line 1 column 2"},
        {"number", "5", "invalid type: integer `5`, expected string or map",
         "expected value at line 1 column 1"},
        {"null", "null", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
        {"array", "[]", "invalid type: sequence, expected string or map",
         "expected value at line 1 column 1"},
    });
}

TEST(JsonEnum, PlainTextPathSyntax) {
    // json::parse refuses each of these texts, so expect_both would stop at its assertion. The
    // from_value column is therefore left empty and is not looked at by the loop.
    const Case cases[] = {
        {"open after content", R"({"status":null)", "", "EOF while parsing an object at line 1 column 14"},
        {"missing colon", R"({"status" null})", "", "expected `:` at line 1 column 11"},
        {"key not a string", R"({5:null})", "",
         "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {"end of text", "", "", "EOF while parsing a value at line 1 column 0"},
        {"trailing characters", R"("status" x)", "", "trailing characters at line 1 column 10"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<GitOp>(c.text);
        EXPECT_EQ(r ? std::string() : r.error().message, c.from_text) << c.name;
    }
}

TEST(JsonEnum, PlainVariantsWithContent) {
    // A struct variant's content may be an object or an array of its fields in order, and `raw`
    // takes any value, null included. For `["p","q"]` the parsed route can count two elements,
    // while the text route has its one field after "p" and stops at column 14, where the unwanted
    // element starts.
    expect_both<GitOp>({
        {"unit", R"("status")", "", ""},
        {"struct object", R"({"diff":{"path":"p"}})", "", ""},
        {"struct array", R"({"diff":["p"]})", "", ""},
        {"newtype raw value", R"({"raw":{"b":[1],"a":null}})", "", ""},
        {"newtype raw null", R"({"raw":null})", "", ""},
        {"three variants listed", R"({"nope":1})",
         "unknown variant `nope`, expected one of `status`, `diff`, `raw`",
         "unknown variant `nope`, expected one of `status`, `diff`, `raw` at line 1 column 7"},
        {"struct variant as text", R"("diff")", "invalid type: unit variant, expected struct variant",
         "invalid type: unit variant, expected struct variant at line 1 column 6"},
        {"newtype variant as text", R"("raw")", "invalid type: unit variant, expected newtype variant",
         "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {"struct content of another kind", R"({"diff":5})",
         "invalid type: integer `5`, expected struct variant",
         "invalid type: integer `5`, expected struct variant GitOp::Diff at line 1 column 9"},
        {"struct array too short", R"({"diff":[]})",
         "invalid length 0, expected struct variant GitOp::Diff with 1 element",
         "invalid length 0, expected struct variant GitOp::Diff with 1 element at line 1 column 10"},
        {"struct array too long", R"({"diff":["p","q"]})",
         "invalid length 2, expected fewer elements in array", "trailing characters at line 1 column 14"},
        {"struct missing field", R"({"diff":{}})", "missing field `path`",
         "missing field `path` at line 1 column 10"},
    });
}

TEST(JsonEnum, TaggedVariants) {
    // The tag may stand anywhere in the object, so the text route judges the other fields only
    // once the whole object is read: the bad `-1` ends at column 22 but is refused at column 34,
    // the closing brace. A repeated key is refused on the text route alone, as parse has already
    // merged repeats before from_value runs. In the array form the tag comes first and is not
    // counted, so `["add"]` has length 0.
    expect_both<Op>({
        {"unit", R"({"op":"list"})", "", ""},
        {"unit ignores other keys", R"({"junk":[1],"op":"list"})", "", ""},
        {"struct with default", R"({"name":"n","op":"add"})", "", ""},
        {"array form", R"(["add","n",2])", "", ""},
        {"unknown", R"({"op":"nope"})", "unknown variant `nope`, expected `list` or `add`",
         "unknown variant `nope`, expected `list` or `add` at line 1 column 12"},
        {"tag not a string", R"({"op":5})", "invalid type: integer `5`, expected variant identifier",
         "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {"missing tag", R"({"name":"n"})", "missing field `op`", "missing field `op` at line 1 column 12"},
        {"missing field after the whole value", R"({"op":"add"})", "missing field `name`",
         "missing field `name` at line 1 column 12"},
        {"field type", R"({"op":"add","count":-1,"name":"n"})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {"repeated tag", R"({"op":"add","op":"add"})", "missing field `name`",
         "duplicate field `op` at line 1 column 16"},
        {"repeated field", R"({"op":"add","name":"a","name":"b"})", "",
         "duplicate field `name` at line 1 column 34"},
        {"empty array", "[]", "missing field `op`", "missing field `op` at line 1 column 2"},
        {"array too short", R"(["add"])", "invalid length 0, expected struct variant Op::Add with 2 elements",
         "invalid length 0, expected struct variant Op::Add with 2 elements at line 1 column 7"},
        {"array too long", R"(["add","n",2,3])", "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence at line 1 column 15"},
        {"string", R"("add")", "invalid type: string \"add\", expected internally tagged enum Op",
         "invalid type: string \"add\", expected internally tagged enum Op at line 1 column 5"},
        {"null", "null", "invalid type: null, expected internally tagged enum Op",
         "invalid type: null, expected internally tagged enum Op at line 1 column 4"},
    });
}

TEST(JsonEnum, InsideRecords) {
    // The text route follows the written order instead, so it meets `name` first and refuses the 5
    // at column 9.
    expect_both<Holder>({
        // Ascending key order: `kind` is met before `name`.
        {"first key in order", R"({"name":5,"kind":"nope"})",
         "unknown variant `nope`, expected `user` or `assistant`",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"reads", R"({"name":"n","kind":{"assistant":null}})", "", ""},
    });
    // A refusal without a position of its own is placed where the enclosing record stopped: after
    // the closing checks skipped white space and ate the comma.
    expect_both<std::vector<GitOp>>({
        {"unit variant for a struct variant", R"(["diff", "status"])",
         "invalid type: unit variant, expected struct variant",
         "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {"tagged held fields", R"([["add"]])", "invalid type: sequence, expected string or map",
         "expected value at line 1 column 2"},
    });
    // Inside an array the position moves on past the element: the object closes at column 13, yet
    // the refusal is placed at column 15, the array's closing bracket after the space.
    expect_both<std::vector<Op>>({
        {"tagged held fields", R"([{"op":"add"} ])", "missing field `name`",
         "missing field `name` at line 1 column 15"},
    });
}

// Unit variants are written as a bare string and variants with content as an object with one key.
// Struct fields keep a fixed order, `name` before `count`, whereas the keys of a raw value come
// out sorted.
TEST(JsonEnum, Writing) {
    EXPECT_EQ(json::to_text(Role::Assistant), R"("assistant")");
    EXPECT_EQ(json::to_text(GitOp(Status{})), R"("status")");
    EXPECT_EQ(json::to_text(GitOp(Diff{"p"})), R"({"diff":{"path":"p"}})");
    EXPECT_EQ(json::to_text(GitOp(*json::parse(R"({"b":1,"a":2})"))), R"({"raw":{"a":2,"b":1}})");
    EXPECT_EQ(json::to_text(Op(List{})), R"({"op":"list"})");
    EXPECT_EQ(json::to_text(Op(Add{"n", 2})), R"({"op":"add","name":"n","count":2})");
    // Takes one value of each GitOp variant through writing and reading; the bare Value(3) becomes
    // `raw`. Comparing the enums themselves also catches content that is read without a refusal
    // but comes back changed.
    for (const GitOp& g : {GitOp(Status{}), GitOp(Diff{"x"}), GitOp(json::Value(3))}) {
        auto back = json::from_text<GitOp>(json::to_text(g));
        ASSERT_TRUE(back) << json::to_text(g);
        EXPECT_EQ(*back, g);
    }
}

}  // namespace
}  // namespace velmoran::zoo
