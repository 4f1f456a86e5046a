/*
 * Compares hex encoding with known texts, then checks the length, the digits and the variation of
 * random ids.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmoran::hex {
namespace {

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // The zero byte needs an explicit length, since a view made from a plain literal ends at the
    // first zero.
    const Case cases[] = {
        {"", ""},       {std::string_view("\0", 1), "00"},
        {"\xff", "ff"}, {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
        {"Az", "417a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.bytes), c.text) << c.text;
}

TEST(Hex, RandomIdsHaveTheirLengthAndDoNotRepeat) {
    for (std::size_t count : {0u, 1u, 12u, 300u}) {
        // The count is in bytes, so 12 gives 24 digits and 0 gives an empty id.
        const std::string id = random(count);
        EXPECT_EQ(id.size(), 2 * count);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // 96 bits: a repeat here means the bytes are not random at all.
    EXPECT_NE(random(12), random(12));
}

}  // namespace
}  // namespace velmoran::hex
