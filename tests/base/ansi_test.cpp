/*
 * Checks strip_ansi in three ways: a table of hand-written inputs, two fragments stripped apart,
 * and 5000 generated texts whose results must match those of a Python model. The generated texts
 * go to the model in a single run, one hex line for each, and answer i is then compared with what
 * strip_ansi gives for text i, so both lists must keep the same order.
 */
#include "base/ansi.h"

#include <gtest/gtest.h>

#include <random>

#include "support/files.h"

namespace velmoran::project_apps {
namespace {

struct StripCase {
    std::string_view name;
    std::string_view text;
    std::string_view stripped;
};

TEST(StripAnsi, RemovesControlSequencesAndNothingElse) {
    // The output is not scanned again: with the escape inside a failed start, the inner \x1b[31m
    // goes and \x1b[x is left, although those bytes now have the shape of a whole sequence.
    const StripCase cases[] = {
        {"colours", "\x1b[31mred \x1b[0mgreen", "red green"},
        {"bold green", "\x1b[1;32m", ""},
        {"hide cursor", "\x1b[?25l", ""},
        {"clear screen", "\x1b[2J", ""},
        {"intermediate byte", "a\x1b[0 qb", "ab"},
        {"greater-than is no parameter", "\x1b[>0c", "\x1b[>0c"},
        {"window title", "\x1b]0;title\x07", "\x1b]0;title\x07"},
        {"charset selection", "\x1b(B", "\x1b(B"},
        {"two-character escape",
         "\x1b"
         "7",
         "\x1b"
         "7"},
        {"colon in parameters", "\x1b[38:5:1m", "\x1b[38:5:1m"},
        {"incomplete at the end", "done\x1b[12", "done\x1b[12"},
        {"lone escape", "\x1b", "\x1b"},
        {"escape inside a failed start", "\x1b[\x1b[31mx", "\x1b[x"},
        {"empty", "", ""},
        {"progress bar", "10%\r20%\r\x1b[K30%", "10%\r20%\r30%"},
        {"non-ASCII kept", "\xC3\xA9\x1b[0m\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_ansi(c.text), c.stripped) << c.name;
}

TEST(StripAnsi, HalvesOfOneSequenceStrippedApartStay) {
    // No state is carried from one call to the next. Each half is incomplete on its own and comes
    // back unchanged, so a sequence cut between two chunks is removed only if the chunks are
    // joined first.
    EXPECT_EQ(strip_ansi("\x1b[3") + strip_ansi("1m"), "\x1b[31m");
}

TEST(StripAnsi, AgreesWithTheRegularExpressionOnAGeneratedCorpus) {
    // Mostly the characters the pattern cares about, so that near-misses are common.
    const std::vector<std::string> alphabet = {"\x1b",
                                               "\x1b",
                                               "\x1b[",
                                               "[",
                                               "]",
                                               "0",
                                               "9",
                                               ";",
                                               "?",
                                               ":",
                                               "<",
                                               "=",
                                               ">",
                                               " ",
                                               "!",
                                               "/",
                                               "@",
                                               "A",
                                               "m",
                                               "~",
                                               "\x7f",
                                               "\x07",
                                               "\r",
                                               "x",
                                               "\xC3\xA9",
                                               "\xE4\xB8\xAD",
                                               "\xF0\x9F\x98\x80"};
    // The fixed seed gives the same corpus on each run with the same standard library, so a
    // failing text can be reproduced.
    std::mt19937 rng(7);
    // Both bounds are inclusive, hence size() - 1 for the index; a length of 0 puts empty texts
    // into the corpus.
    std::uniform_int_distribution<std::size_t> length(0, 30), pick(0, alphabet.size() - 1);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (std::size_t n = length(rng); n > 0; --n)
            text += alphabet[pick(rng)];
        // Hex keeps a \r or an escape byte from disturbing the line format, and "-" marks an empty
        // text so that it doesn't become a blank line.
        input += (text.empty() ? "-" : test::hex(text)) + "\n";
        texts.push_back(std::move(text));
    }
    auto lines = test::split(test::run_model("base/strip_ansi_model.py", input), '\n');
    // Fatal, because the loop below indexes lines by text number; extra pieces, such as one after
    // a final newline, are allowed.
    ASSERT_GE(lines.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string ours = strip_ansi(texts[i]);
        EXPECT_EQ(ours.empty() ? "-" : test::hex(ours), lines[i]) << "text " << test::hex(texts[i]);
    }
}

}  // namespace
}  // namespace velmoran::project_apps
