// Records and enums read from parsed values (IPC arguments): key order, presence rules, the array
// form and the enum forms, with the exact refusal texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/refusals.h"

namespace velmoran {
namespace {

struct Conn {
    std::string kind;
    std::string name;
    std::optional<std::string> base_url;
    std::vector<std::string> models;
    // This initial value is not what a missing key gives: the description below names 8080, so a
    // test that sees 0 here has not gone through the reader.
    std::uint16_t port = 0;
    bool operator==(const Conn&) const = default;
};

}  // namespace
}  // namespace velmoran

template <>
struct velmoran::json::Describe<velmoran::Conn> {
    // Refusals use the name "Connection", not the C++ type's name. `kind` and `name` are required,
    // and the order of the fields sets both the array form and which missing field is reported
    // first.
    static constexpr auto record = json::record<Conn>(
        "Connection", json::field("kind", &Conn::kind), json::field("name", &Conn::name),
        json::optional("baseUrl", &Conn::base_url), json::defaulted("models", &Conn::models),
        json::defaulted("port", &Conn::port, 8080));
};

namespace velmoran {
namespace {

using json::from_value;
using json::parse;

using json::test_support::expect_refusals;

// A parsed object holds its keys sorted and without repeats, so fields are read in key order, not
// text order. For `{"port":"x","kind":5}` the refusal is about `kind`. Missing fields are looked
// for only after the given keys have been read, so `{"name":5}` reports the bad name rather than
// the absent `kind`. No refusal carries a position.
TEST(JsonRecordValue, ObjectFormPresenceRules) {
    // Keys match by exact case: `BaseUrl` is unknown, so its number is ignored and `base_url`
    // stays none.
    auto c = from_value<Conn>(*parse(R"({"name":"n","kind":"k","extra":{"deep":[1]},"BaseUrl":5})"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, (Conn{"k", "n", std::nullopt, {}, 8080}));
    auto full = from_value<Conn>(*parse(R"({"kind":"k","name":"n","baseUrl":"u","models":["a"],"port":1})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Conn{"k", "n", "u", {"a"}, 1}));
    expect_refusals<Conn>({
        {"missing in declared order", R"({"name":"n"})", "missing field `kind`"},
        {"null for a text", R"({"kind":null,"name":"n"})", "invalid type: null, expected a string"},
        {"first failure in key order", R"({"port":"x","kind":5})",
         "invalid type: integer `5`, expected a string"},
        {"failure before missing", R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {"repeated key keeps the last", R"({"kind":5,"kind":"k","name":"n"})", ""},
        {"defaulted is not nullable", R"({"kind":"k","name":"n","models":null})",
         "invalid type: null, expected a sequence"},
        {"not a record", R"("x")", "invalid type: string \"x\", expected struct Connection"},
        {"number", "5", "invalid type: integer `5`, expected struct Connection"},
    });
}

TEST(JsonRecordValue, ArrayForm) {
    // The null fills the place of `baseUrl`, and the two defaulted fields after it may then be
    // left off.
    auto c = from_value<Conn>(*parse(R"(["k","n",null])"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, (Conn{"k", "n", std::nullopt, {}, 8080}));
    // Two elements fail because `baseUrl` at index 2 has no default in this form. An element of
    // the wrong type is reported before the length, as `["k",1]` shows. The array's full size is
    // known here, so six elements are refused with that count, unlike the trailing characters
    // reported when reading from text.
    expect_refusals<Conn>({
        {"empty", "[]", "invalid length 0, expected struct Connection with 5 elements"},
        {"optional must be present", R"(["k","n"])",
         "invalid length 2, expected struct Connection with 5 elements"},
        {"all five", R"(["k","n","u",[],3])", ""},
        {"one too many", R"(["k","n","u",[],3,0])", "invalid length 6, expected fewer elements in array"},
        {"element type", R"(["k",1])", "invalid type: integer `1`, expected a string"},
    });
}

}  // namespace
}  // namespace velmoran
