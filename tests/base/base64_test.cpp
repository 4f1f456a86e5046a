// The strict standard-alphabet decoder on long texts: every length written back, and every character
// outside the alphabet refused in each place of a first, middle and final group.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"

namespace velmoran::base64 {
namespace {

std::string random_bytes(std::size_t n, std::mt19937& gen) {
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

TEST(Base64, EveryLengthDecodesToWhatWasWritten) {
    std::mt19937 gen(11);
    for (std::size_t n = 0; n <= 200; ++n) {
        const std::string bytes = random_bytes(n, gen);
        EXPECT_EQ(decode_strict(encode(bytes)), bytes) << n;
    }
}

TEST(Base64, AnyOtherCharacterAnywhereIsRefused) {
    std::mt19937 gen(5);
    const std::string text = encode(random_bytes(32, gen));  // 44 characters, the final group padded once
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t at : {0u, 1u, 2u, 3u, 20u, 21u, 22u, 23u, 40u, 41u, 42u}) {
        for (int c = 0; c < 256; ++c) {
            if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
            std::string bad = text;
            bad[at] = static_cast<char>(c);
            EXPECT_FALSE(decode_strict(bad)) << "character " << c << " at " << at;
        }
    }
}

}  // namespace
}  // namespace velmoran::base64
