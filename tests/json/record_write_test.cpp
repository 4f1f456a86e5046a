// Writing records: declared key order, none as null unless the key is left out, nested values.
#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "json/zoo.h"

namespace velmoran::zoo {
namespace {

// Each field has a different rule for being left out, so a single value shows them side by side.
struct Sparse {
    std::optional<std::string> title;
    std::optional<std::string> hint;
    std::vector<std::string> items;
    std::int64_t limit = 0;
    bool operator==(const Sparse&) const = default;
};

}  // namespace
}  // namespace velmoran::zoo

template <>
struct velmoran::json::Describe<velmoran::zoo::Sparse> {
    using S = velmoran::zoo::Sparse;
    // A field that is left out has to read back as the value that was dropped. `limit` therefore
    // omits exactly 10, the same number as its default; changing one without the other would break
    // the round trip. `title` has no omission rule and is written as null when none.
    static constexpr auto record = json::record<S>(
        "Sparse", json::optional("title", &S::title), json::optional("hint", &S::hint, json::omit_none),
        json::defaulted("items", &S::items, json::omit_empty),
        json::defaulted("limit", &S::limit, 10,
                        json::omit_if([](const std::int64_t& v) { return v == 10; })));
};

namespace velmoran::zoo {
namespace {

TEST(JsonRecordWrite, DeclaredOrderAndOmission) {
    // The initial `limit` is 0, not the default of 10, so it is written. `hint` and `items` are
    // dropped as none and empty.
    EXPECT_EQ(json::to_text(Sparse{}), R"({"title":null,"limit":0})");
    EXPECT_EQ(json::to_text(Sparse{"t", "h", {"a"}, 10}), R"({"title":"t","hint":"h","items":["a"]})");
    auto back = json::from_text<Sparse>(R"({"title":null})");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->limit, 10);  // the named default
    EXPECT_EQ(json::to_text(Point{-1, "x\n", std::nullopt}), "{\"a\":-1,\"b\":\"x\\n\",\"c\":null}");
}

// Fields that are not set here still appear in the text, since Everything has no omission rules.
// The expected text thus lists each key in declared order and has to change whenever a field is
// added, renamed or moved.
TEST(JsonRecordWrite, EveryFieldType) {
    Everything e;
    e.text = "t";
    e.size = 5;
    // Written as `0.1`, from the float's own shortest digits; widened to double it would need many
    // more.
    e.ratio = 0.1f;
    e.weight = 1e16;
    e.tags = {"x"};
    // The map sorts its keys, so "a" is written before "b" whatever the order given here.
    e.ordered = {{"b", 2}, {"a", -1}};
    e.point = Point{1, "", 2};
    e.role = Role::Assistant;
    e.git = Diff{"p"};
    e.op = Add{"n", 0};
    e.raw = *json::parse(R"({"z":[1.5,null],"a":{}})");
    // An optional that holds a null value differs from an empty one in memory, yet both are
    // written as `null`.
    e.maybe_raw = json::Value(nullptr);
    const std::string text = json::to_text(e);
    EXPECT_EQ(
        text,
        R"({"text":"t","flag":false,"small":0,"port":0,"count":0,"big":0,"size":5,"delta":0,"id":0,)"
        R"("ratio":0.1,"weight":1e16,"tags":["x"],"ordered":{"a":-1,"b":2},"unordered":{},"note":null,)"
        R"("maybeList":null,"point":{"a":1,"b":"","c":2},"role":"assistant","git":{"diff":{"path":"p"}},)"
        R"("op":{"op":"add","name":"n","count":0},"raw":{"a":{},"z":[1.5,null]},"maybeRaw":null})");
    // Reading the text again checks that the enum forms, the maps and the numbers survive, not
    // just that they are laid out as expected.
    auto back = json::from_text<Everything>(text);
    ASSERT_TRUE(back) << back.error().message;
    e.maybe_raw.reset();  // null reads back as none
    EXPECT_EQ(*back, e);
}

TEST(JsonRecordWrite, PrettyKeepsDeclaredOrder) {
    // Two spaces are added per level, and there is one after each colon.
    EXPECT_EQ(json::to_pretty_text(Point{1, "b", std::nullopt}),
              "{\n  \"a\": 1,\n  \"b\": \"b\",\n  \"c\": null\n}");
    // An empty list stays on one line, with no break between its brackets.
    EXPECT_EQ(json::to_pretty_text(std::vector<Point>{}), "[]");
}

}  // namespace
}  // namespace velmoran::zoo
