// The mono mix and the 16 kHz conversion, bit for bit against a Python model of the same arithmetic
// (tests/peers/speech_resample_model.py), and the properties the numbers must show.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech/capture.h"
#include "support/temp_dir.h"

namespace velmoran::speech::test {
namespace {

struct Case {
    std::string_view name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;  // interleaved
};

// A fixed sequence in [-1, 1) with some loud and some quiet stretches.
std::vector<float> signal(std::size_t count, std::uint32_t seed) {
    std::vector<float> out;
    out.reserve(count);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-31f);
    }
    return out;
}

std::string hex(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bits & 0xff, (bits >> 8) & 0xff, (bits >> 16) & 0xff, bits >> 24);
}

TEST(SpeechConversion, MatchesTheModelBitForBit) {
    const Case cases[] = {
        {"48 kHz stereo", 48'000, 2, 9'600},  {"48 kHz stereo, odd length", 48'000, 2, 9'601},
        {"44.1 kHz mono", 44'100, 1, 8'821},  {"44.1 kHz stereo, odd", 44'100, 2, 4'411},
        {"22.05 kHz mono", 22'050, 1, 4'410}, {"8 kHz mono", 8'000, 1, 1'601},
        {"8 kHz stereo", 8'000, 2, 802},      {"16 kHz stereo, unchanged rate", 16'000, 2, 333},
        {"48 kHz six channels", 48'000, 6, 601},
    };
    velmoran::testing::TempDir dir;
    const auto in = dir.path() / "in.txt";
    const auto out = dir.path() / "out.txt";
    std::vector<std::vector<float>> ours;
    {
        std::ofstream file(in);
        std::uint32_t seed = 1;
        for (const auto& c : cases) {
            const auto samples = signal(c.samples, seed++);
            file << c.rate << ' ' << c.channels << '\n';
            for (std::size_t i = 0; i < samples.size(); ++i) file << (i ? " " : "") << hex(samples[i]);
            file << '\n';
            ours.push_back(to_16k(mix_to_mono(samples, c.channels), c.rate));
        }
    }
    const auto command = fmt::format("/usr/bin/python3 {}/speech_resample_model.py {} {}", VELMORAN_TEST_PEERS,
                                     in.string(), out.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream model(out);
    for (std::size_t at = 0; at < std::size(cases); ++at) {
        std::string line;
        ASSERT_TRUE(std::getline(model, line)) << cases[at].name;
        std::istringstream words(line);
        std::vector<std::string> expected{std::istream_iterator<std::string>(words), {}};
        ASSERT_EQ(ours[at].size(), expected.size()) << cases[at].name;
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(hex(ours[at][k]), expected[k]) << cases[at].name << " at " << k;
    }
}

TEST(SpeechConversion, ShapesOfTheResult) {
    // 48 kHz: every third sample of the three-sample trailing average, no interpolation.
    const std::vector<float> x{3, 6, 9, 12, 15, 18, 21, 24, 27};
    EXPECT_EQ(to_16k(x, 48'000), (std::vector<float>{3, 9, 18}));
    // 8 kHz: twice as many samples, each second one halfway; the last two both the last input.
    EXPECT_EQ(to_16k({0, 2, 4}, 8'000), (std::vector<float>{0, 1, 2, 3, 4, 4}));
    // 16 kHz is unchanged.
    EXPECT_EQ(to_16k({0.5f, -0.5f}, 16'000), (std::vector<float>{0.5f, -0.5f}));
    // Mono mix: the mean of each frame; an odd tail is the lone sample itself.
    EXPECT_EQ(mix_to_mono(std::vector<float>{1, 3, -2, 4, 0.5f}, 2), (std::vector<float>{2, 1, 0.5f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{1, 3, 5}, 1), (std::vector<float>{1, 3, 5}));
}

}  // namespace
}  // namespace velmoran::speech::test
