// Memories: the text rule with Unicode classes, the commands through the dispatcher, and the search
// query that finds what the tokenizer stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/memory.h"
#include "store/support.h"

namespace velmoran::store_test {
namespace {

using namespace std::chrono_literals;

// A count of zero or less gives an empty string. The split-index test relies on this for rows that
// get no "tea" or no "note".
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The text and the refusal share the expected column, so the loop compares whichever of the two
// normalize_text returned.
TEST(MemoryText, JoinsUnicodeWhiteSpaceAndCountsCharacters) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string expected;  // the stored text, or the refusal
    };
    // The long cases pin down the unit of the limit. 500 three-byte characters are 1500 bytes and
    // 500 four-byte ones are 2000 bytes, or 1000 UTF-16 units, and both pass. 501 one-byte letters
    // do not, so neither bytes nor UTF-16 units are what is counted.
    const Case cases[] = {
        {"blanks, tab, line break", "  likes \t tea\n\nand   cake  ", "likes tea and cake"},
        // No-break space, ideographic space and the line separator are white space; U+200B is not.
        {"other white space", "\u00a0a\u3000b\u2028c\u200bd ", "a b c\u200bd"},
        {"only white space", " \t\u00a0\n", "A memory can't be empty"},
        {"500 three-byte characters", repeat("\u6f22", 500), repeat("\u6f22", 500)},
        {"501 three-byte characters", repeat("\u6f22", 501), "A memory can be at most 500 characters"},
        {"500 four-byte characters", repeat("\U0001F600", 500), repeat("\U0001F600", 500)},
        {"501 letters", repeat("a", 501), "A memory can be at most 500 characters"},
    };
    for (const auto& c : cases) {
        auto got = memory::normalize_text(c.text);
        EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.name;
    }
}

// Characters that are neither letters nor digits vanish without leaving a gap, so "e-mail" closes
// up to "email". A term made of nothing else becomes the empty string, which is a result and not
// an error.
TEST(MemoryText, LettersAndDigitsOfAnyScript) {
    struct Case {
        std::string_view term;
        std::string_view expected;
    };
    const Case cases[] = {
        {"don't", "dont"},
        {"e-mail", "email"},
        {"caf\u00e9!", "caf\u00e9"},
        {"\u00bd\u2167x\u0663", "\u00bd\u2167x\u0663"},  // No, Nl, a letter, Nd (Arabic-Indic three)
        {"\u0939\u093f\u0902\u0926\u0940",
         "\u0939\u093f\u0902\u0926\u0940"},  // Devanagari vowel signs are Alphabetic
        {"\u2603 $ \"'", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::letters_and_digits(c.term), c.expected) << c.term;
}

// Each term becomes a quoted phrase. Its letters-and-digits form follows as a second phrase when
// that differs from the term, and OR joins them all. A term that reduces to nothing adds no
// phrase, and when no phrase is left the result is nullopt rather than an empty query.
TEST(MemorySearchQuery, PhrasesOfTheTermsAndTheirReducedForms) {
    struct Case {
        std::string_view name;
        std::vector<std::string> terms;
        std::optional<std::string> expected;
    };
    // Entries 0 to 31 are "t" and 32 to 39 are "late", so a cut made even one term too far on
    // would put "late" in the query.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(i < 32 ? "t" : "late");
    // The 32 equal terms stay 32 phrases: repeats are not folded together, and each one uses up a
    // place under the limit.
    std::string first_32;
    for (int i = 0; i < 32; ++i)
        first_32 += i ? " OR \"t\"" : "\"t\"";
    // In an FTS5 string a double quote is written twice. The term a"b OR c* therefore stays one
    // phrase, with its OR and its star as plain text inside, and its reduced form is abORc.
    const Case cases[] = {
        {"plain words", {"tea", "cake"}, "\"tea\" OR \"cake\""},
        {"apostrophe and hyphen", {"don't", "e-mail"}, "\"don't\" OR \"dont\" OR \"e-mail\" OR \"email\""},
        {"quotes cannot close the phrase", {"a\"b OR c*"}, "\"a\"\"b OR c*\" OR \"abORc\""},
        {"punctuation only is dropped", {"...", "tea", "''"}, "\"tea\""},
        {"nothing left", {"!!", "--", ""}, std::nullopt},
        {"only the first 32 terms", forty, first_32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::search_query(c.terms), c.expected) << c.name;
}

// The steps build on each other: ids 1 and 2 come from the two adds, and the clock stands at t0,
// t0+10, t0+20 and t0+30 as the test goes on. Adding a step or an advance in the middle shifts the
// times expected after it.
TEST(MemoryCommands, AddListUpdateAndDelete) {
    App t;
    const std::int64_t t0 = t.clock->now_ms();
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"  likes   green tea ","origin":"user"})"),
              fmt::format(
                  R"({{"id":1,"text":"likes green tea","origin":"user","conversationId":null,"pinned":false,)"
                  R"("createdAt":{0},"updatedAt":{0},"lastUsedAt":null}})",
                  t0));
    // The gap makes memory 2 the newer one, so that memory 1 heading the list later on shows its
    // pin outranking the time.
    t.clock->advance(10ms);
    EXPECT_EQ(
        t.invoke("memory_add", R"({"text":"works nights","origin":"model","conversationId":"c9"})"),
        fmt::format(R"({{"id":2,"text":"works nights","origin":"model","conversationId":"c9","pinned":false,)"
                    R"("createdAt":{0},"updatedAt":{0},"lastUsedAt":null}})",
                    t0 + 10));
    // Pinning the older one brings it to the top and leaves its updatedAt.
    t.clock->advance(10ms);
    // The clock is at t0+20 by now, so a pin that stamped the row would show t0+20 here in place
    // of t0.
    EXPECT_EQ(t.invoke("memory_update", R"({"id":1,"pinned":true})"),
              fmt::format(
                  R"({{"id":1,"text":"likes green tea","origin":"user","conversationId":null,"pinned":true,)"
                  R"("createdAt":{0},"updatedAt":{0},"lastUsedAt":null}})",
                  t0));
    // The first eight characters run up to the id of the first entry, which is enough to tell
    // which memory heads the list.
    EXPECT_EQ(t.invoke("memory_list").substr(0, 8), R"([{"id":1)");
    // A text change stamps updatedAt; neither field only reads the memory back.
    EXPECT_EQ(
        t.invoke("memory_update", R"({"id":2,"text":"works\tdays"})"),
        fmt::format(R"({{"id":2,"text":"works days","origin":"model","conversationId":"c9","pinned":false,)"
                    R"("createdAt":{},"updatedAt":{},"lastUsedAt":null}})",
                    t0 + 10, t0 + 20));
    // An explicit null counts as a field left out: the text is neither cleared nor refused as
    // empty, and the pin stays false.
    EXPECT_EQ(
        t.invoke("memory_update", R"({"id":2,"text":null,"pinned":null})"),
        fmt::format(R"({{"id":2,"text":"works days","origin":"model","conversationId":"c9","pinned":false,)"
                    R"("createdAt":{},"updatedAt":{},"lastUsedAt":null}})",
                    t0 + 10, t0 + 20));
    t.clock->advance(10ms);
    // Id 99 does not exist. It is passed over without an error, and it does not keep 1, which
    // comes after it in the list, from being marked.
    EXPECT_EQ(t.invoke("memory_mark_used", R"({"ids":[2,99,1]})"), "null");
    EXPECT_EQ(t.invoke("memory_mark_used", R"({"ids":[]})"), "null");
    // The times are read from the file through a separate connection. Both rows carry t0+30, the
    // clock after three advances of 10 ms.
    RawFile raw(t.file());
    EXPECT_EQ(raw.rows("SELECT id, last_used_at FROM memories ORDER BY id"),
              (std::vector<std::string>{fmt::format("1|{}", t0 + 30), fmt::format("2|{}", t0 + 30)}));
    // Deleting is repeatable: the second call finds no row and still answers null.
    EXPECT_EQ(t.invoke("memory_delete", R"({"id":1})"), "null");
    EXPECT_EQ(t.invoke("memory_delete", R"({"id":1})"), "null");
    // The reply is the number of memories removed. Memory 1 is already deleted, so the first clear
    // counts just memory 2 and the second has nothing left.
    EXPECT_EQ(t.invoke("memory_clear"), "1");
    EXPECT_EQ(t.invoke("memory_clear"), "0");
    EXPECT_EQ(t.invoke("memory_list"), "[]");
}

// The clock is not advanced between the adds, so the three rows tie on pin and on time and the id
// has to decide.
TEST(MemoryCommands, EqualPinAndTimeListHigherIdFirst) {
    App t;
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(t.invoke("memory_add", R"({"text":"same time","origin":"user"})").substr(0, 6), "reject");
    const std::string list = t.invoke("memory_list");
    EXPECT_LT(list.find(R"("id":3)"), list.find(R"("id":2)"));
    EXPECT_LT(list.find(R"("id":2)"), list.find(R"("id":1)"));
}

// The commands differ in which check comes first, and the error text is how the cases tell.
// Argument types and missing keys are reported under the command's name, while the rules on text
// and origin have messages of their own.
TEST(MemoryCommands, RefusalsComeBeforeTheStore) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view payload;
        std::string_view error;
    };
    // Some payloads are wrong in two ways to fix the order of checks. Blank text with origin
    // "User" reports the text, and a blank update of id 1 reports the text although the store has
    // no memory 1. An update of id 42 is refused even when it names no field to change.
    const Case cases[] = {
        {"id as float", "memory_delete", R"({"id":5.0})",
         "invalid args `id` for command `memory_delete`: invalid type: floating point `5.0`, expected i64"},
        {"id as text", "memory_delete", R"({"id":"5"})",
         "invalid args `id` for command `memory_delete`: invalid type: string \"5\", expected i64"},
        {"id missing", "memory_delete", "{}",
         "invalid args `id` for command `memory_delete`: command memory_delete missing required key id"},
        {"origin in capitals", "memory_add", R"({"text":"x","origin":"User"})",
         "origin must be user or model"},
        {"empty text before origin", "memory_add", R"({"text":"   ","origin":"User"})",
         "A memory can't be empty"},
        {"update to blank", "memory_update", R"({"id":1,"text":" \n "})", "A memory can't be empty"},
        {"update of nothing", "memory_update", R"({"id":42})", "That memory no longer exists."},
        {"update of nothing with a pin", "memory_update", R"({"id":42,"pinned":true})",
         "That memory no longer exists."},
        {"ids not a list", "memory_mark_used", R"({"ids":3})",
         "invalid args `ids` for command `memory_mark_used`: invalid type: integer `3`, expected a sequence"},
        {"limit as text", "memory_search", R"({"terms":["a"],"limit":"5"})",
         "invalid args `limit` for command `memory_search`: invalid type: string \"5\", expected i64"},
        {"enabled missing", "memory_enabled_set", "{}",
         "invalid args `enabled` for command `memory_enabled_set`: command memory_enabled_set missing "
         "required key "
         "enabled"},
    };
    // All cases share one store, so a refused command that wrote a memory after all would show in
    // the list read at the end.
    App t;
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), c.error) << c.name;
    EXPECT_EQ(t.invoke("memory_list"), "[]");
}

// Each switch is stored as a row that stands for its unusual state: memory.off when memories are
// disabled, memory.cloud when the cloud is allowed. With an empty settings table the answers are
// therefore true and false.
TEST(MemoryCommands, Switches) {
    App t;
    EXPECT_EQ(t.invoke("memory_enabled", "null"), "true");
    EXPECT_EQ(t.invoke("memory_with_cloud"), "false");
    EXPECT_EQ(t.invoke("memory_enabled_set", R"({"enabled":false})"), "null");
    EXPECT_EQ(t.invoke("memory_with_cloud_set", R"({"on":true})"), "null");
    RawFile raw(t.file());
    EXPECT_EQ(raw.rows("SELECT key, value FROM settings ORDER BY key"),
              (std::vector<std::string>{"memory.cloud|1", "memory.off|1"}));
    EXPECT_EQ(t.invoke("memory_enabled"), "false");
    EXPECT_EQ(t.invoke("memory_with_cloud"), "true");
    // Presence is what counts, not the value.
    raw.exec("UPDATE settings SET value = '0'");
    EXPECT_EQ(t.invoke("memory_enabled"), "false");
    EXPECT_EQ(t.invoke("memory_with_cloud"), "true");
    EXPECT_EQ(t.invoke("memory_enabled_set", R"({"enabled":true})"), "null");
    EXPECT_EQ(t.invoke("memory_with_cloud_set", R"({"on":false})"), "null");
    // Going back to the default deletes the row. Writing "0" into it instead would leave the
    // switch as it was, because the value is not looked at.
    EXPECT_EQ(raw.rows("SELECT key FROM settings"), std::vector<std::string>{});
    EXPECT_EQ(t.invoke("memory_enabled"), "true");
}

// The store is new, so the memories get ids 1 to 8 in the order of the array, and the expected ids
// below refer to those. Inserting a text in the middle renumbers every later one.
TEST(MemorySearch, FindsStoredFormsAndRanksBestFirst) {
    App t;
    const char* texts[] = {
        "don't call after nine",       // 1
        "uses dont as a shorthand",    // 2
        "prefers e-mail to calls",     // 3
        "email address is on file",    // 4
        "tea tea tea, always tea",     // 5
        "tea once",                    // 6
        "runs every morning",          // 7
        "\u65e5\u672c\u8a9e speaker",  // 8
    };
    for (const char* text : texts)
        ASSERT_EQ(
            t.invoke("memory_add", fmt::format(R"({{"text":"{}","origin":"user"}})", text)).substr(0, 5),
            R"({"id")");
    struct Case {
        std::string_view name;
        std::string_view payload;
        std::vector<std::int64_t> ids;
        bool ranked = true;  // false: equal matches, whose order is the ranking's business
    };
    const Case cases[] = {
        {"don't finds both spellings", R"({"terms":["don't"],"limit":10})", {1, 2}, false},
        {"dont finds only the stored dont", R"({"terms":["dont"],"limit":10})", {2}},
        {"e-mail finds both spellings", R"({"terms":["e-mail"],"limit":10})", {3, 4}, false},
        {"more occurrences rank first", R"({"terms":["tea"],"limit":10})", {5, 6}},
        {"another form of the word", R"({"terms":["running"],"limit":10})", {7}},
        {"limit 0 gives at most one", R"({"terms":["tea"],"limit":0})", {5}},
        {"punctuation only", R"({"terms":["...","--"],"limit":10})", {}},
        {"syntax is text", R"({"terms":["NEAR(tea","\"","tea*"],"limit":10})", {5, 6}},
        {"any script", R"({"terms":["\u65e5\u672c\u8a9e"],"limit":10})", {8}},
        {"no match", R"({"terms":["zebra"],"limit":10})", {}},
    };
    // Where the matches are equal the ids are sorted first, so the case checks which memories were
    // found and leaves their order open.
    for (const auto& c : cases) {
        const std::string reply = t.invoke("memory_search", c.payload);
        auto ids = json::from_text<std::vector<std::int64_t>>(reply);
        ASSERT_TRUE(ids) << c.name << ": " << reply;
        if (!c.ranked) std::sort(ids->begin(), ids->end());
        EXPECT_EQ(*ids, c.ids) << c.name;
    }
}

// The notes take ids 1 to 60 and "late term" takes 61, the id expected at the end.
TEST(MemorySearch, LimitsAndTermCount) {
    App t;
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(
            t.invoke("memory_add", fmt::format(R"({{"text":"note {}","origin":"user"}})", i)).substr(0, 5),
            R"({"id")");
    ASSERT_EQ(t.invoke("memory_add", R"({"text":"late term","origin":"user"})").substr(0, 5), R"({"id")");
    // Counts ids as commas plus one. An empty list would count as 1 too, so this suits replies
    // that have at least one match.
    auto count = [](const std::string& list) { return std::count(list.begin(), list.end(), ',') + 1; };
    // All 60 notes match and the payload asks for 1000, so the 50 is the search's own upper limit.
    EXPECT_EQ(count(t.invoke("memory_search", R"({"terms":["note"],"limit":1000})")), 50);
    // Terms past the 32nd are not searched.
    std::string terms;
    // 32 terms that match nothing use up the whole allowance, which makes "late" the 33rd term and
    // the reply empty.
    for (int i = 0; i < 32; ++i)
        terms += "\"absent\",";
    EXPECT_EQ(t.invoke("memory_search", R"({"terms":[)" + terms + R"("late"],"limit":10})"), "[]");
    // Removes the trailing comma. The substr(9) below then cuts the first "absent" with its two
    // quotes and its comma, nine characters, which leaves 31 of them and makes "late" the 32nd
    // term, the last one searched.
    terms.pop_back();
    EXPECT_EQ(t.invoke("memory_search", R"({"terms":[)" + terms.substr(9) + R"(,"late"],"limit":10})"),
              "[61]");
}

// The full-text index is kept apart from the memories table and follows it through triggers. If an
// update or a delete did not remove the old words, "cat" or "dog" would still find a memory that
// no longer says so.
TEST(MemorySearch, TextChangesReachTheIndex) {
    App t;
    ASSERT_EQ(t.invoke("memory_add", R"({"text":"owns a cat","origin":"user"})").substr(0, 5), R"({"id")");
    ASSERT_EQ(t.invoke("memory_update", R"({"id":1,"text":"owns a dog"})").substr(0, 5), R"({"id")");
    EXPECT_EQ(t.invoke("memory_search", R"({"terms":["cat"],"limit":5})"), "[]");
    EXPECT_EQ(t.invoke("memory_search", R"({"terms":["dog"],"limit":5})"), "[1]");
    ASSERT_EQ(t.invoke("memory_delete", R"({"id":1})"), "null");
    EXPECT_EQ(t.invoke("memory_search", R"({"terms":["dog"],"limit":5})"), "[]");
}

// Every write may leave the full-text index in more pieces, called segments. The test builds such
// an index, shows that opening leaves it split while the write lock is taken, and that the next
// opening merges it to one segment with the same scores and order.
TEST(MemorySearch, OpeningMergesASplitIndexAndRanksAlike) {
    TempDir dir;
    const fs::path file = dir.path() / "velmoran.db";
    // The connection is a temporary that is gone at the end of the statement. What remains is the
    // file with its schema, ready for the raw inserts.
    ASSERT_TRUE(store::open_database(file));
    // Reads FTS5's own bookkeeping table, in which each row names the segment it belongs to.
    const std::string segments = "SELECT count(DISTINCT segid) FROM memories_fts_idx";
    // The store's search with each match's score, so that a changed rank shows as well as a changed order.
    const std::string search =
        "SELECT m.id, bm25(memories_fts) FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid "
        "WHERE memories_fts MATCH '\"tea\" OR \"cake\" OR \"walking\"' ORDER BY bm25(memories_fts)";
    // Kept outside the block so that it outlives the connection that fills it and can be compared
    // after the merge.
    std::vector<std::string> before;
    {
        // The number of "tea" runs from 0 to 4 and of "note" from 0 to 6, which varies both word
        // frequency and row length and so the scores. Rows without "tea" still match through
        // "cake" and through "walks", which shares its stem with "walking". That is why all 40 are
        // expected.
        RawFile raw(file);
        // One transaction a memory, as the app writes them: each adds a segment until the engine merges.
        for (int i = 0; i < 40; ++i)
            raw.exec(
                fmt::format("INSERT INTO memories (text, origin, created_at, updated_at) VALUES "
                            "('{} cake {} walks', 'user', 0, 0)",
                            repeat("tea ", i % 5), repeat("note ", i % 7)));
        // A precondition: with a single segment at this point the later merge would have nothing
        // to prove.
        ASSERT_GE(std::stoi(raw.one(segments)), 2);
        before = raw.rows(search);
        ASSERT_EQ(before.size(), 40u);
    }
    {
        // Another program holds the write lock: the store opens without waiting and merges nothing.
        RawFile holder(file);
        // BEGIN IMMEDIATE takes the write lock at once. In write-ahead mode readers are not held
        // up by it, so the store can still open and the segments can still be counted.
        holder.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', '1')");
        auto connection = store::open_database(file);
        ASSERT_TRUE(connection) << connection.error().message;
        EXPECT_GE(std::stoi(RawFile(file).one(segments)), 2);
        // Gives the lock back and drops the 'held' row, so the opening below is free to write.
        holder.exec("ROLLBACK");
    }
    auto connection = store::open_database(file);
    ASSERT_TRUE(connection) << connection.error().message;
    RawFile raw(file);
    EXPECT_EQ(raw.one(segments), "1");
    EXPECT_EQ(raw.rows(search), before);
}

}  // namespace
}  // namespace velmoran::store_test
