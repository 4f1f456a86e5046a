// The passage search: its match expression, the quarter cut, the neighbours' context of the best hits,
// and the ranking beside the sqlite3 shell running the same statement on the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/store/search.h"
#include "data/store/support.h"
#include "json/reader.h"

namespace velmoran::datastore_test {
namespace {

using data::store::after_context;
using data::store::before_context;
using data::store::kept_by_score;
using data::store::match_expression;

// Repeats whole pieces, so a two-byte "é" taken 400 times makes 400 characters in 800 bytes; the
// length cases below depend on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Wraps the text as an SQL string literal, doubling each single quote inside it: it's becomes
// 'it''s'.
std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// Each hit as "text|before|after", "-" for a key left out.
std::vector<std::string> summaries(const std::string& reply) {
    auto value = json::parse(reply);
    // A reply that isn't an array comes back as a single line holding that reply, so the failed
    // comparison prints what the command answered.
    if (!value || !value->is_array()) return {"not an array: " + reply};
    std::vector<std::string> out;
    for (const json::Value& hit : value->as_array()) {
        std::string line = hit.as_object().find("text")->as_string();
        for (std::string_view key : {"before", "after"}) {
            const json::Value* part = hit.as_object().find(key);
            line += "|" + (part ? part->as_string() : std::string("-"));
        }
        out.push_back(line);
    }
    return out;
}

// Each test gets its own fixture, and so its own App. `app` must stay declared before `raw`, which
// is initialised from it. Datasets 1 and 2 are in place before a test body runs, ready for
// document() to refer to.
struct SearchTest : ::testing::Test {
    App app;
    RawFile raw = app.raw();
    SearchTest() {
        raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'One', 1, 1), (2, 'Two', 1, 1)");
    }
    // The name goes into the statement unescaped, so it must hold no single quote. `paged` decides
    // only the unit column, which the reply repeats as "unit".
    void document(int id, int dataset, std::string_view name, bool paged) {
        raw.exec("INSERT INTO x_documents (id, dataset_id, name, kind, unit, created_at) VALUES (" + std::to_string(id) +
                 ", " + std::to_string(dataset) + ", '" + std::string(name) + "', 'document', " +
                 (paged ? "'pages'" : "NULL") + ", 1)");
    }
    // `position` orders the passages within a document and so decides which ones are neighbours.
    // An empty `page` is stored as NULL. The text is escaped, but the context isn't and must hold
    // no single quote. Nothing here writes to x_passages_fts: the tests count on the index
    // following x_passages by itself.
    void passage(int document, int position, std::optional<int> page, const std::string& text,
                 std::string_view context = "") {
        raw.exec("INSERT INTO x_passages (document_id, page, position, text, context) VALUES (" +
                 std::to_string(document) + ", " + (page ? std::to_string(*page) : "NULL") + ", " +
                 std::to_string(position) + ", " + sql_text(text) + ", '" + std::string(context) + "')");
    }
    std::string search(std::string_view payload) { return app.invoke("data_search", payload); }
};

TEST(MatchExpression, EachUsableTermIsOnePhrase) {
    struct Case {
        std::string_view name;
        std::vector<std::string> terms;
        std::string_view expression;
    };
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back("t" + std::to_string(i));
    // Quotes inside a term turn into spaces, and those spaces stay: "profit" with its quotes
    // becomes the phrase " profit ". A term with no letter or digit, such as "--", adds nothing,
    // and if no term is left the expression is empty. The NUL case passes a length because a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"two terms", {"net revenue", "Q3"}, R"("net revenue" OR "Q3")"},
        {"quotes become spaces", {R"("profit")", R"(a"b)"}, R"(" profit " OR "a b")"},
        {"nothing usable", {"", R"("")", "--", "…!", " "}, ""},
        {"punctuation beside a usable term", {"?", "café"}, R"("café")"},
        {"a NUL cannot end the expression early", {std::string("a\0b", 3), "c"}, R"("a b" OR "c")"},
        {"only the first 32", forty, ""},
    };
    for (const auto& c : cases) {
        std::string expected(c.expression);
        // The case with 40 terms is known by its size, and its expectation is built here instead
        // of in the table: "t0" OR "t1" and so on up to "t31".
        if (c.terms.size() == 40) {
            for (int i = 0; i < 32; ++i)
                expected += (i ? " OR \"t" : "\"t") + std::to_string(i) + "\"";
        }
        EXPECT_EQ(match_expression(c.terms), expected) << c.name;
    }
}

TEST(ScoreCut, HitsBelowAQuarterOfTheBestAreDropped) {
    // The best score is 12.0, so the cut is at 3.0: a hit exactly on it stays and 2.9 goes. The
    // result holds indexes into the input, not scores.
    EXPECT_EQ(kept_by_score({12.0, 5.0, 3.0, 2.9}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(kept_by_score({0.5}), (std::vector<std::size_t>{0}));
    // NaN is dropped without upsetting its neighbours: the best is still 4.0, and 1.0, exactly a
    // quarter of it, keeps its original index 2.
    EXPECT_EQ(kept_by_score({4.0, std::nan(""), 1.0}), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(kept_by_score({}), (std::vector<std::size_t>{}));
}

TEST(NeighbourText, TrimsCountCharactersNotBytes) {
    // 1,000 characters whose last 400 hold their first line feed after 120 of them.
    const std::string tail = repeat("é", 279);
    const std::string before = repeat("é", 600) + repeat("b", 120) + "\n" + tail;
    // The last 400 characters are the 120 b's, the line feed and the 279 é's. The text starts
    // after the line feed, so no partial line is shown.
    EXPECT_EQ(before_context(before), tail);
    EXPECT_EQ(before_context(repeat("é", 400)), repeat("é", 400));
    EXPECT_EQ(before_context(repeat("x", 500) + repeat("é", 100) + ". " + repeat("y", 298)), repeat("y", 298));
    // U+3000, the ideographic space, is a place to cut as well: 100 + 1 + 299 characters fill the
    // window, and the 299 after it remain.
    EXPECT_EQ(before_context(repeat("x", 500) + repeat("é", 100) + "\u3000" + repeat("y", 299)), repeat("y", 299));
    // With no white space in the window the cut falls at exactly 400 characters, even inside a
    // word.
    EXPECT_EQ(before_context(repeat("é", 401)), repeat("é", 400));

    const std::string whole = repeat("é ", 350);
    // 350 times "é " is 700 characters but 1,050 bytes. It comes back whole, trailing space
    // included, so the limit is 700 characters.
    EXPECT_EQ(after_context(whole), whole);
    // At 701 characters the text has to be cut, and it goes back to the last space within the
    // first 700, leaving 300. The next case has no space and keeps all 700.
    EXPECT_EQ(after_context(repeat("é", 300) + " " + repeat("é", 400)), repeat("é", 300));
    EXPECT_EQ(after_context(repeat("é", 701)), repeat("é", 700));
}

TEST_F(SearchTest, NeighboursOfTheBestHitsFollowTheIndexRules) {
    document(30, 1, "notes.txt", false);
    const std::string long_before = repeat("é", 600) + repeat("b", 120) + "\n" + repeat("c", 279);
    passage(30, 4, {}, long_before);
    passage(30, 5, {}, "kiwi kiwi filler");
    passage(30, 6, {}, "kiwi filler filler");
    passage(30, 7, {}, repeat("w ", 350));
    const std::string expected_before = "\u2026" + repeat("c", 279);
    // The passage at 5 ranks first because it has "kiwi" twice in the same length. It shows no
    // "after" since its next passage, 6, is itself a hit, and 6 shows no "before" since 5 already
    // stands above it. The ellipsis is added even to the neighbour at 7, which fits whole.
    EXPECT_EQ(summaries(search(R"({"terms":["kiwi"],"datasetIds":[1],"limit":5})")),
              (std::vector<std::string>{"kiwi kiwi filler|" + expected_before + "|-",
                                        "kiwi filler filler|-|" + repeat("w ", 350) + "\u2026"}));

    // Ranks swapped: the hit at 6 comes first and shows 5 before it; 5 still shows no "after".
    raw.exec("UPDATE x_passages SET text = 'kiwi filler filler' WHERE position = 5");
    raw.exec("UPDATE x_passages SET text = 'kiwi kiwi filler' WHERE position = 6");
    // The passage at 7 is now 701 characters, one too many, so the hit at 6 shows only the 300
    // before the space.
    raw.exec("UPDATE x_passages SET text = " + sql_text(repeat("é", 300) + " " + repeat("é", 400)) +
             " WHERE position = 7");
    EXPECT_EQ(summaries(search(R"({"terms":["kiwi"],"datasetIds":[1],"limit":5})")),
              (std::vector<std::string>{"kiwi kiwi filler|\u2026kiwi filler filler|" + repeat("é", 300) + "\u2026",
                                        "kiwi filler filler|" + expected_before + "|-"}));
}

// A neighbour gets a "(page N) " prefix only when it has a page and that page differs from the
// hit's. "alpha" on page 2 is marked beside "zebra" on page 3, while "omega" on page 3 isn't. A
// hit without a page still marks a neighbour that has one, and a neighbour without a page is never
// marked.
TEST_F(SearchTest, PagePrefixesNameAnotherPage) {
    document(31, 1, "paged.pdf", true);
    passage(31, 0, 2, "alpha");
    passage(31, 1, 3, "zebra");
    passage(31, 2, 3, "omega");
    document(32, 1, "loose.txt", false);
    passage(32, 0, {}, "yak");
    passage(32, 1, 4, "next");
    document(33, 1, "mixed.pdf", true);
    passage(33, 0, {}, "none");
    passage(33, 1, 5, "gnu");
    EXPECT_EQ(summaries(search(R"({"terms":["zebra"],"datasetIds":[1],"limit":5})")),
              std::vector<std::string>{"zebra|(page 2) \u2026alpha|omega\u2026"});
    EXPECT_EQ(summaries(search(R"({"terms":["yak"],"datasetIds":[1],"limit":5})")),
              std::vector<std::string>{"yak|-|(page 4) next\u2026"});
    EXPECT_EQ(summaries(search(R"({"terms":["gnu"],"datasetIds":[1],"limit":5})")),
              std::vector<std::string>{"gnu|\u2026none|-"});
    // The whole reply is compared once, to fix the key order and the "page" and "unit" values that
    // summaries() passes over.
    EXPECT_EQ(search(R"({"terms":["zebra"],"datasetIds":[1],"limit":1})"),
              R"([{"documentId":31,"document":"paged.pdf","page":3,"unit":"pages","text":"zebra",)"
              R"("before":"(page 2) …alpha","after":"omega…"}])");
}

TEST_F(SearchTest, TheIdListsAndTheLimitDecideWhatIsRead) {
    // Documents 40 to 59 go to dataset 1 and 60 to 64 to dataset 2, with two matching passages
    // each: 40 possible hits in the first and 10 in the second.
    for (int d = 0; d < 25; ++d) {
        document(40 + d, d < 20 ? 1 : 2, "doc" + std::to_string(d) + ".txt", false);
        passage(40 + d, 0, {}, "lemon");
        passage(40 + d, 1, {}, "after lemon");
    }
    const auto count = [&](std::string_view payload) {
        auto value = json::parse(search(payload));
        // 9999 stands for a reply that isn't an array, a count that none of the expectations below
        // can match.
        return value && value->is_array() ? value->as_array().size() : 9999;
    };
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[],"limit":5})"), 0u);
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[],"documentIds":null,"limit":5})"), 0u);
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[],"documentIds":[60],"limit":20})"), 2u);
    // The two lists add up: ten passages from dataset 2 and two from document 40, which belongs to
    // dataset 1.
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[2],"documentIds":[40],"limit":20})"), 12u);
    // The limit is brought into the range 1 to 20: 0 and -5 both give one hit, and 500 gives
    // twenty.
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[1],"limit":0})"), 1u);
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[1],"limit":-5})"), 1u);
    EXPECT_EQ(count(R"({"terms":["lemon"],"datasetIds":[1,2],"limit":500})"), 20u);
    EXPECT_EQ(count(R"({"terms":["\"\"","--"],"datasetIds":[1],"limit":5})"), 0u);
    // The 33rd term is dropped before the search.
    std::string terms;
    for (int i = 0; i < 32; ++i)
        terms += "\"zz" + std::to_string(i) + "\",";
    EXPECT_EQ(count(R"({"terms":[)" + terms + R"("lemon"],"datasetIds":[1],"limit":5})"), 0u);
    // Only the best three carry context.
    const auto hits = summaries(search(R"({"terms":["lemon"],"datasetIds":[1],"limit":20})"));
    ASSERT_EQ(hits.size(), 20u);
    // Either text is accepted, because only the missing context matters here and not the order of
    // the hits.
    for (std::size_t i = 3; i < hits.size(); ++i)
        EXPECT_TRUE(hits[i] == "lemon|-|-" || hits[i] == "after lemon|-|-") << i << ": " << hits[i];
    EXPECT_EQ(app.invoke_error("data_search", R"({"terms":["x"],"datasetIds":[1.5],"limit":5})"),
              "invalid args `datasetIds` for command `data_search`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(SearchTest, TheRankingIsTheEnginesOwn) {
    const char* words[] = {"tax", "tax tax", "the tax office", "tax return tax rate", "nothing"};
    // The five wordings rotate over the passages and the padding grows with d and p, so the scores
    // differ in both term count and length. Document 2 also has "tax" in its context, which brings
    // the second bm25 weight into play.
    for (int d = 0; d < 6; ++d) {
        document(70 + d, 1, d == 2 ? "tax notes.txt" : "file" + std::to_string(d) + ".txt", false);
        for (int p = 0; p < 5; ++p)
            passage(70 + d, p, {}, std::string(words[(d + p) % 5]) + " " + repeat("pad ", d * 3 + p),
                    d == 2 ? "tax notes" : "file");
    }
    const std::string statement =
        "SELECT p.text, bm25(x_passages_fts, 1.0, 0.5) FROM x_passages_fts f JOIN x_passages p ON p.id = f.rowid "
        "JOIN x_documents d ON d.id = p.document_id WHERE x_passages_fts MATCH '\"tax\" OR \"rate\"' AND "
        "(d.dataset_id IN (1) OR d.id IN ()) ORDER BY bm25(x_passages_fts, 1.0, 0.5) LIMIT 20";
    const std::string command = "sqlite3 -readonly -separator '|' '" + app.file().string() + "' \"" +
                                [&] {
                                    std::string escaped;
                                    for (char ch : statement) {
                                        // Inside double quotes the shell still acts on these four
                                        // characters, so each needs a backslash for the statement
                                        // to arrive unchanged.
                                        if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') escaped += '\\';
                                        escaped += ch;
                                    }
                                    return escaped;
                                }() +
                                "\"";
    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::vector<std::pair<std::string, double>> reference;
    char line[4096];
    while (fgets(line, sizeof line, shell)) {
        std::string text(line);
        // The score is the last column, so the line is split at its last bar.
        const std::size_t bar = text.rfind('|');
        reference.emplace_back(text.substr(0, bar), std::stod(text.substr(bar + 1)));
    }
    // popen succeeds even when the shell can't find sqlite3; that only shows in the exit status
    // read here.
    ASSERT_EQ(pclose(shell), 0);
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> expected;
    for (const auto& [text, bm25] : reference)
        if (-bm25 >= 0.25 * -reference.front().second) expected.push_back(text);
    std::vector<std::string> ours;
    for (const std::string& hit : summaries(search(R"({"terms":["tax","rate"],"datasetIds":[1],"limit":20})")))
        ours.push_back(hit.substr(0, hit.find('|')));
    EXPECT_EQ(ours, expected);
}

TEST(SearchOpen, AMissingFileIsReported) {
    App app;
    // The search must report a missing file, not create an empty one. The empty dataset list would
    // match nothing anyway, so the error also shows that the file is opened before that could end
    // the search early.
    std::filesystem::remove(app.file());
    EXPECT_EQ(app.invoke_error("data_search", R"({"terms":["x"],"datasetIds":[],"limit":5})"),
              "Couldn't open the data: unable to open database file");
}

}  // namespace
}  // namespace velmoran::datastore_test
