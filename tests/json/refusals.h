// refusals.h: table helpers for the parsed-value reading tests.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/record.h"

namespace velmoran::json::test_support {

// Parses `text`, reads it as T, and gives the refusal text ("" when it was read).
template <class T>
std::string refusal(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse: " + v.error().message;
    auto r = from_value<T>(*v);
    return r ? std::string() : r.error().message;
}

struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
};

template <class T>
void expect_refusals(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(refusal<T>(c.text), c.expected) << c.name << ": " << c.text;
}

}  // namespace velmoran::json::test_support
