/*
 * Tests how page text is cut into passages of at most 1,200 characters, and how a path's extension
 * picks a source kind. Two helpers keep the cases short: one wraps a string as a single page and
 * splits it, the other reduces passages to their lengths in characters. The cases go from joining
 * short lines, through cutting long ones, to keeping pages apart.
 */
#include "data/docs/passages.h"

#include <gtest/gtest.h>

#include "data/docs/text.h"

namespace velmoran::data::docs {
namespace {

std::vector<std::size_t> lengths(const std::vector<Passage>& passages) {
    std::vector<std::size_t> out;
    for (const auto& p : passages)
        out.push_back(char_count(p.text));
    return out;
}

std::vector<Passage> one_page(std::string text, std::optional<std::uint32_t> number = std::nullopt) {
    // The number is optional so that the same helper serves text that has no pages.
    return split_passages({PageText{number, std::move(text)}});
}

TEST(SplitPassages, JoinsLinesUpToTheLimit) {
    std::string line(500, 'x');
    auto passages = one_page(line + "\n" + line + "\r\n" + line);
    // Two lines and the line feed between them make 500 + 1 + 500 = 1001. A third would bring it
    // to 1502, past the limit, so it starts a new passage.
    EXPECT_EQ(lengths(passages), (std::vector<std::size_t>{1001, 500}));
    EXPECT_EQ(passages[0].text, line + "\n" + line);

    struct Case {
        std::string_view text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a\n\nb", {"a\nb"}},  {"a\n\n\n\nb", {"a\n\nb"}}, {"  a  \n   \n", {"a"}}, {"", {}},
        {" \t\n\u3000\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& p : one_page(std::string(c.text)))
            got.push_back(p.text);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(SplitPassages, CutsLongLinesAtSentencesAndHardChunks) {
    // No sentence end at all: chunks of 1,200 characters, counted in characters, not bytes.
    EXPECT_EQ(lengths(one_page(std::string(3000, 'a'))), (std::vector<std::size_t>{1200, 1200, 600}));
    // Each character is two bytes, so 1,300 of them take 2,600 bytes. Counting bytes would give
    // three pieces where characters give 1200 and 100.
    std::string accented;
    for (int i = 0; i < 1300; ++i)
        accented += "\xC3\xA9";
    EXPECT_EQ(lengths(one_page(accented)), (std::vector<std::size_t>{1200, 100}));

    // Each sentence is 98 letters, a mark and a space, 100 characters in all. Twenty make 2,000,
    // so at least two passages are needed, and each must end at a mark instead of in mid-sentence.
    std::string sentences;
    for (int i = 0; i < 20; ++i)
        sentences += std::string(98, 'a' + i % 26) + (i % 2 ? "! " : ". ");
    auto passages = one_page(sentences);
    ASSERT_GE(passages.size(), 2u);
    for (const auto& p : passages) {
        EXPECT_LE(char_count(p.text), 1200u);
        EXPECT_TRUE(p.text.ends_with('.') || p.text.ends_with('!')) << p.text.substr(p.text.size() - 5);
    }
}

TEST(SplitPassages, EveryPageStartsAfreshAndKeepsItsNumber) {
    // The first two pages would easily fit in one passage but stay separate, each with its own
    // number. The third holds only spaces and gives no passage.
    auto passages = split_passages({{1, "first page words"}, {2, "second page words"}, {3, "  "}});
    ASSERT_EQ(passages.size(), 2u);
    EXPECT_EQ(passages[0].page, 1u);
    EXPECT_EQ(passages[0].text, "first page words");
    EXPECT_EQ(passages[1].page, 2u);
    auto unnumbered = one_page("one text");
    ASSERT_EQ(unnumbered.size(), 1u);
    EXPECT_EQ(unnumbered[0].page, std::nullopt);
}

TEST(SourceKind, ByExtension) {
    struct Case {
        std::string_view path;
        SourceKind kind;
    };
    // Case doesn't matter in the extension. Whatever isn't a known table or picture ending counts
    // as a document, including "image.tiff", a name without an extension, and ".csv", whose
    // leading dot starts the name.
    const Case cases[] = {
        {"DATA.XLSX", SourceKind::Table}, {"a.tsv", SourceKind::Table},
        {"b.xlsb", SourceKind::Table},    {"photo.jpeg", SourceKind::Picture},
        {"x.WEBP", SourceKind::Picture},  {"report.pdf", SourceKind::Document},
        {"notes", SourceKind::Document},  {"image.tiff", SourceKind::Document},
        {".csv", SourceKind::Document},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_kind(c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace velmoran::data::docs
