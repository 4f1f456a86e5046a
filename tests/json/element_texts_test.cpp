// The elements of an array as the slices of text they were written as.
#include <gtest/gtest.h>

#include <string>

#include "json/record.h"

namespace velmoran::json {
namespace {

// Flattens the result of element_texts into one string, so a table row can state a reading or a
// refusal the same way. Each slice is wrapped in angle brackets, which makes its exact ends
// visible, and a refusal becomes "refused: " plus its message.
std::string elements_of(std::string_view text) {
    auto elements = element_texts(text);
    if (!elements) return "refused: " + elements.error().message;
    std::string out;
    for (std::string_view e : *elements)
        out += "<" + std::string(e) + ">";
    return out;
}

TEST(JsonElementTexts, SlicesAndRefusals) {
    struct Case {
        std::string_view text, expected;
    };
    // An empty expected text means no elements. White space around an element is dropped but kept
    // inside it, and a repeated key stays in its slice, where parse would keep just the last.
    const Case cases[] = {
        {"[]", ""},
        {" [ 1 , {\"a\" : [2, {}]} ,\"x\\\"]\",null ] ", "<1><{\"a\" : [2, {}]}><\"x\\\"]\"><null>"},
        {"[{\"k\":1,\"k\":2}]", "<{\"k\":1,\"k\":2}>"},
        {"[[[[[]]]]]", "<[[[[]]]]>"},
        {"[1,]", "refused: trailing comma at line 1 column 4"},
        {"[1 2]", "refused: expected `,` or `]` at line 1 column 4"},
        {"[1] x", "refused: trailing characters at line 1 column 5"},
        {"{}", "refused: invalid type: map, expected a sequence at line 1 column 0"},
        {"[\"\\q\"]", "refused: invalid escape at line 1 column 4"},
        {"", "refused: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elements_of(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velmoran::json
