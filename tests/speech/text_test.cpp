// What dictation does to whisper's text: remarks between brackets go, white space collapses; and how
// many threads decode.
#include <gtest/gtest.h>

#include <string>

#include "speech/transcribe.h"

namespace velmoran::speech::test {
namespace {

// Runs a table of raw transcripts through remark removal and then white space collapsing, and
// checks the decoding thread count chosen for several reported processor counts. A mismatch prints
// the input that caused it.
TEST(SpeechText, RemarkRemovalSharesOneDepthForBothBrackets) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // In "(x]y) z" the ] closes what ( opened, so y is kept; the ) then meets depth zero and
    // stays, giving "y) z".
    const Case cases[] = {
        {" Hello world. [BLANK_AUDIO]", "Hello world."},
        {"(laughs) Yes, [Music] that works.", "Yes, that works."},
        {"a (b [c] d) e", "a e"},
        {"a) b", "a) b"},
        {"a (b", "a"},
        {"[Music)", ""},
        {"[a] ] b", "] b"},
        {"(x]y) z", "y) z"},
        {" [Music] (applause) ", ""},
        {"\t \u00a0 \u3000 ", ""},
        {"one\u00a0two\u2003 three\n\nfour", "one two three four"},
        {"caf\u00e9 [x] ok", "caf\u00e9 ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collapse_white_space(remove_remarks(c.in)), c.out) << c.in;
}

TEST(SpeechText, DecodingThreadsAreTheAvailableOnesUpToEight) {
    // A report of 16 is capped at 8, and 0 falls back to 4.
    const std::pair<unsigned, int> cases[] = {{16, 8}, {8, 8}, {2, 2}, {1, 1}, {0, 4}};
    for (const auto& [reported, threads] : cases) EXPECT_EQ(decoding_threads(reported), threads) << reported;
    EXPECT_GT(available_threads(), 0u);
}

}  // namespace
}  // namespace velmoran::speech::test
