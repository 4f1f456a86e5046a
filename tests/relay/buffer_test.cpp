/*
 * Checks how a relay buffer turns chunks of bytes into UTF-8 text, and how text is escaped into a
 * JSON string. Small tables fix the rules by example, then random inputs from fixed seeds are
 * compared with Python models. For those runs the inputs are written as lines of hex, with "-" for
 * an empty one, and sent to the model in one go; line n of the answer belongs to input n, so the
 * order must be kept. The comparison runs through on_both_paths, so the byte-wise and the vector
 * code are held to the same answers.
 */
#include "relay/buffer.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "support/both_paths.h"
#include "support/files.h"

namespace velmoran::relay {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Takes the length from the literal instead of looking for a terminator, so a zero byte inside
// would be kept.
std::string operator""_b(const char* text, std::size_t size) {
    return std::string(text, size);
}

// One push: the bytes given, the text it must return and how many bytes the buffer must hold back
// afterwards.
struct Step {
    std::string chunk;
    std::string text;
    std::size_t held;
};

// `flushed` is what flush() must return after the last push, empty when nothing was held.
struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::string flushed;
};

TEST(RelayBuffer, FollowsThePushRuleOnTheByteExamples) {
    const std::string fffd(kFffd);
    // An unfinished character at the end of a chunk is held only if the chunk has no invalid byte:
    // FF E2 82 gives two replacement characters and holds nothing, so the AC that follows is
    // invalid by itself. The literal "\xFF" "a" is in two parts because a hex escape takes in
    // every hex digit after it, and a is one.
    const Case cases[] = {
        {"euro split after its lead", {{"\xE2"_b, "", 1}, {"\x82\xAC"_b, "\xE2\x82\xAC"_b, 0}}, ""},
        {"letters then half a character", {{"ab\xE2\x82"_b, "ab", 2}}, fffd},
        {"invalid byte then a letter",
         {{"\xFF"
           "a"_b,
           fffd + "a", 0}},
         ""},
        {"invalid byte then an incomplete character",
         {{"\xFF\xE2\x82"_b, fffd + fffd, 0}, {"\xAC"_b, fffd, 0}},
         ""},
        {"ends right after a whole character", {{"a\xC3\xA9"_b, "a\xC3\xA9"_b, 0}}, ""},
        {"four-byte character in single bytes",
         {{"\xF0"_b, "", 1}, {"\x9F"_b, "", 2}, {"\x98"_b, "", 3}, {"\x80"_b, "\xF0\x9F\x98\x80"_b, 0}},
         ""},
        {"start that can never complete is not held", {{"\xE0\x80"_b, fffd + fffd, 0}}, ""},
        {"surrogate encoding", {{"\xED\xA0\x80"_b, fffd + fffd + fffd, 0}}, ""},
        {"empty chunk while holding", {{"\xC3"_b, "", 1}, {""_b, "", 1}}, fffd},
    };
    for (const auto& c : cases) {
        RelayBuffer buffer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Both sides are compared as hex, so a failure shows the bytes even where they aren't
            // valid text.
            EXPECT_EQ(test::hex(buffer.push(c.steps[i].chunk)), test::hex(c.steps[i].text))
                << c.name << ", push " << i;
            EXPECT_EQ(buffer.held_bytes(), c.steps[i].held) << c.name << ", push " << i;
        }
        // However many bytes are held, they come out as one replacement character: E2 82 gives
        // one, not two. After that the buffer must be empty.
        EXPECT_EQ(buffer.flush(), c.flushed) << c.name;
        EXPECT_EQ(buffer.held_bytes(), 0u) << c.name;
    }
}

// Pieces that exercise every branch of the decoder: whole characters of each length, starts cut
// short, lone continuation bytes, bytes that never start a character, overlong and surrogate forms.
std::string random_stream(std::mt19937& rng) {
    // Pieces can also join with their neighbours: E2 82 followed by 80 makes a whole character.
    // What is valid is therefore decided by the stream and not by the single piece.
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     " ",
                                                     "\n",
                                                     "\xC3\xA9"_b,
                                                     "\xE2\x82\xAC"_b,
                                                     "\xE4\xB8\xAD"_b,
                                                     "\xF0\x9F\x98\x80"_b,
                                                     "\xF4\x8F\xBF\xBF"_b,
                                                     "\xEF\xBF\xBD"_b,
                                                     "\xE2"_b,
                                                     "\xE2\x82"_b,
                                                     "\xF0\x9F"_b,
                                                     "\xF0\x9F\x98"_b,
                                                     "\x80"_b,
                                                     "\xBF"_b,
                                                     "\xC0"_b,
                                                     "\xC1\xBF"_b,
                                                     "\xF5"_b,
                                                     "\xFF"_b,
                                                     "\xE0\x80\x80"_b,
                                                     "\xED\xA0\x80"_b,
                                                     "\xF4\x90\x80\x80"_b,
                                                     "\xF0\x80\x80\x80"_b,
                                                     "\xC2"_b,
                                                     "\xDF\xBF"_b,
                                                     "\xE0\xA0\x80"_b};
    // Short streams for the byte-wise paths; long ones, with runs of ASCII and of whole characters,
    // so that faults fall at every place of the vector blocks and between them.
    bool long_stream = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    std::uniform_int_distribution<std::size_t> count(0, long_stream ? 400 : 40), piece(0, kPieces.size() - 1),
        run(1, 70), kind(0, 9);
    std::string stream;
    for (std::size_t n = count(rng); n > 0; --n) {
        // In a long stream 7 to 9 add a run of 1 to 70 ASCII letters, 5 and 6 a run of up to 23
        // three-byte characters (70 / 3), and 0 to 4 a single piece. A short stream stays at 0 and
        // so is made of single pieces only.
        std::size_t k = long_stream ? kind(rng) : 0;
        if (k >= 7) {
            stream += std::string(run(rng), 'x');
        } else if (k >= 5) {
            for (std::size_t r = run(rng) / 3; r > 0; --r)
                stream += "\xE4\xB8\xAD"_b;
        } else {
            stream += kPieces[piece(rng)];
        }
    }
    return stream;
}

// Every stream pushed chunk by chunk, as views and handed over whole, against the model's texts.
void check_against_model(const std::vector<std::vector<std::string>>& streams,
                         const std::vector<std::string>& lines);

TEST(RelayBuffer, AgreesWithTheModelOnRandomStreamsCutAnywhere) {
    // The fixed seed gives the same streams on every run with the same standard library, so a
    // failing stream number can be looked at again.
    std::mt19937 rng(20240617);
    std::vector<std::vector<std::string>> streams;
    std::string input;
    for (int s = 0; s < 2000; ++s) {
        std::string bytes = random_stream(rng);
        std::uniform_int_distribution<std::size_t> cut(0, bytes.size());
        std::vector<std::size_t> cuts(std::uniform_int_distribution<int>(0, 12)(rng));
        for (auto& c : cuts)
            c = cut(rng);
        // With both ends among the cuts, the chunks join up to the whole stream. For 5 bytes and
        // the random cuts 3 and 3 the sorted list is 0, 3, 3, 5, which gives chunks of 3, 0 and 2
        // bytes.
        cuts.push_back(0);
        cuts.push_back(bytes.size());
        std::sort(cuts.begin(), cuts.end());  // repeated cuts give empty chunks, which must work too
        std::vector<std::string> chunks;
        for (std::size_t i = 1; i < cuts.size(); ++i)
            chunks.push_back(bytes.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            input += i ? " " : "";
            // The dash keeps an empty chunk visible as a field of its own; two spaces in a row
            // would depend on how the reader splits the line.
            input += chunks[i].empty() ? "-" : test::hex(chunks[i]);
        }
        input += "\n";
        streams.push_back(std::move(chunks));
    }

    auto lines = test::split(test::run_model("relay/relay_model.py", input), '\n');
    // More lines than streams are allowed, as the end of the output may give an empty last piece.
    // Fewer would make the lookups by index run past the end.
    ASSERT_GE(lines.size(), streams.size());
    test::on_both_paths([&] { check_against_model(streams, lines); });
}

void check_against_model(const std::vector<std::vector<std::string>>& streams,
                         const std::vector<std::string>& lines) {
    for (std::size_t s = 0; s < streams.size(); ++s) {
        auto expected = test::split(lines[s], ' ');
        // The model answers with one field for each push and one more for the flush.
        ASSERT_EQ(expected.size(), streams[s].size() + 1) << "stream " << s;
        // Chunks given as views and chunks handed over whole (passed on without a copy when they can
        // be) follow the same rule.
        RelayBuffer buffer, handed;
        for (std::size_t i = 0; i < streams[s].size(); ++i) {
            std::string text = buffer.push(std::string_view(streams[s][i]));
            EXPECT_EQ(text.empty() ? "-" : test::hex(text), expected[i]) << "stream " << s << ", push " << i;
            EXPECT_LE(buffer.held_bytes(), kMaxHeldBytes);
            // Hands over a copy, because the streams are shared between the runs on both paths;
            // moving the chunk out would leave nothing to compare in the next run.
            EXPECT_EQ(test::hex(handed.push(std::string(streams[s][i]))), test::hex(text))
                << "stream " << s << ", handed push " << i;
            // Equal texts aren't enough: a difference in the held bytes would show only in a later
            // push.
            EXPECT_EQ(handed.held_bytes(), buffer.held_bytes()) << "stream " << s << ", handed push " << i;
        }
        std::string rest = buffer.flush();
        EXPECT_EQ(rest.empty() ? "-" : test::hex(rest), expected.back()) << "stream " << s << ", flush";
        EXPECT_EQ(handed.flush(), rest) << "stream " << s << ", handed flush";
    }
}

TEST(RelayBuffer, PushesPerChunkDifferFromDecodingTheWholeStream) {
    // An invalid byte takes a held start with it, which a decode of the joined bytes would not do.
    RelayBuffer buffer;
    std::string pieces = buffer.push("\xFF\xE2\x82"_b) + buffer.push("\xAC"_b) + buffer.flush();
    std::string whole;
    utf8::append_lossy(whole, "\xFF\xE2\x82\xAC"_b);
    EXPECT_EQ(pieces, std::string(kFffd) + std::string(kFffd) + std::string(kFffd));
    // Decoded in one piece, only the FF is replaced, and E2 82 AC stays a whole euro sign.
    EXPECT_EQ(whole, std::string(kFffd) + "\xE2\x82\xAC"_b);
}

TEST(RelayJsonString, EscapesQuoteBackslashAndControlCharactersOnly) {
    struct JsonCase {
        std::string_view name;
        std::string text;
        std::string_view json;
    };
    const JsonCase cases[] = {
        {"plain", "hello", R"("hello")"},
        {"empty", "", R"("")"},
        {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"line break and tab", "a\nb\tc\r", R"("a\nb\tc\r")"},
        {"backspace and form feed", "\b\f", R"("\b\f")"},
        {"other controls in lower-case hex", "\x01\x1f"_b + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
        {"delete, slash and non-ASCII stay", "\x7f/\xE2\x82\xAC\xE2\x80\xA8"_b,
         "\"\x7f/\xE2\x82\xAC\xE2\x80\xA8\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_string(c.text), c.json) << c.name;
}

TEST(RelayJsonString, AgreesWithPythonsEncoderOnLongMixedTexts) {
    // Long enough that escapes fall at every position of the eight-byte words the escaper skips by.
    const std::vector<std::string> alphabet = {
        "a",    "b",    " ",    "\"", "\\",       "\n",           "\t",
        "\x01", "\x1f", "\x7f", "/",  "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
    std::mt19937 rng(99);
    // `sparse` makes seven in ten characters a plain x, which leaves stretches with nothing to
    // escape between the others. Without them the code that skips ahead would hardly run.
    std::uniform_int_distribution<std::size_t> length(0, 80), long_length(0, 400),
        pick(0, alphabet.size() - 1), sparse(0, 9);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Every fifth text is long enough for the vector path's blocks, which stop two blocks short
        // of the end.
        for (std::size_t n = i % 5 == 0 ? long_length(rng) : length(rng); n > 0; --n)
            text += sparse(rng) < 7 ? "x" : alphabet[pick(rng)];
        // One text per line, with a dash for an empty one. Hex also keeps line breaks inside a
        // text from splitting its line.
        input += (text.empty() ? "-" : test::hex(text)) + "\n";
        texts.push_back(std::move(text));
    }
    auto lines = test::split(test::run_model("relay/json_string_model.py", input), '\n');
    ASSERT_GE(lines.size(), texts.size());
    // The model's lines are fetched once and used for both paths, so a difference between the
    // paths shows as a failure of one of them.
    test::on_both_paths([&] {
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(test::hex(json_string(texts[i])), lines[i]) << "text " << test::hex(texts[i]);
    });
}

}  // namespace
}  // namespace velmoran::relay
