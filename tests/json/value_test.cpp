/*
 * Checks how JSON values store object keys and integers, and that extreme nesting does not exhaust
 * the stack. Objects built from unsorted members, from a list or by single calls to `set` all end
 * up with one entry per key, the last one given. The deep tree is built from the inside out by
 * moves, then checked through its written text. The tests share no state.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::json {
namespace {

TEST(JsonValue, ObjectsKeepKeysInByteOrderAndTheLastOfARepeat) {
    // Bytes are compared, not letters: "B" (0x42) comes before "a" (0x61), and the two-byte key
    // starting with 0xC3 comes last. Of the two "b" members, the later 4 stays.
    Object o = Object::from_unsorted({{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"\xc3\xa9", 5}});
    std::string keys;
    for (const Member& m : o)
        keys += m.key + "=" + std::to_string(m.value.as_u64()) + ";";
    EXPECT_EQ(keys, "B=3;a=2;b=4;\xc3\xa9=5;");
    Object listed{{"z", nullptr}, {"y", true}, {"z", "last"}};
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.find("z")->as_string(), "last");
}

TEST(JsonValue, ObjectFindSetErase) {
    Object o;
    o.set("m", 1);
    o.set("a", 2);
    o.set("m", 3);
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o.find("m")->as_u64(), 3u);
    EXPECT_EQ(o.find("x"), nullptr);
    EXPECT_EQ(o.begin()->key, "a");
    EXPECT_TRUE(o.erase("a"));
    EXPECT_FALSE(o.erase("a"));
    EXPECT_EQ(o.size(), 1u);
    Value v(std::move(o));
    ASSERT_NE(v.get("m"), nullptr);
    EXPECT_EQ(v.get("m")->as_u64(), 3u);
    // Looking up a key in a value that is not an object gives null rather than failing.
    EXPECT_EQ(Value(5).get("m"), nullptr);
}

TEST(JsonValue, IntegersKeepTheParserKinds) {
    // The kind follows the sign, not the C++ type: the int 5 is held as u64, and a negative one as
    // i64.
    EXPECT_TRUE(Value(5).is_u64());
    EXPECT_TRUE(Value(-5).is_i64());
    EXPECT_TRUE(Value(std::uint8_t{7}).is_u64());
    EXPECT_EQ(Value(-5).to_f64(), -5.0);
    EXPECT_EQ(Value(2.5).to_f64(), 2.5);
    // A value that is not a number converts to 0.0.
    EXPECT_EQ(Value("x").to_f64(), 0.0);
}

// A tree far deeper than any call stack: destroying, moving and writing it must not recurse per level.
TEST(JsonValue, VeryDeepValuesAreDestroyedAndWrittenWithoutRecursion) {
    constexpr int kDepth = 100000;
    Value v = Array{};
    for (int i = 0; i < kDepth; ++i) {
        Array outer;
        outer.push_back(std::move(v));
        // Even steps add 8 bytes and odd steps 2. The last step, 99999, is odd, so the outermost
        // level is a plain array and the text starts with `[`. The total is 2 + 50000 * 2 + 50000
        // * 8 = 500002 bytes.
        if (i % 2 == 0) {
            Object o;
            o.set("k", Value(std::move(outer)));
            v = Value(std::move(o));
        } else {
            v = Value(std::move(outer));
        }
    }
    std::string text = to_text(v);
    // Each level is either `[...]` or `{"k":[...]}` around the innermost `[]`.
    EXPECT_EQ(text.size(),
              2u + static_cast<std::size_t>(kDepth / 2) * 2 + static_cast<std::size_t>(kDepth / 2) * 8);
    EXPECT_EQ(text.substr(0, 12), "[{\"k\":[[{\"k\"");
    Value moved = std::move(v);
    v = Value(1);  // assignment over a deep value destroys it too
    moved = Value(2);
    EXPECT_EQ(moved.as_u64(), 2u);
}

}  // namespace
}  // namespace velmoran::json
