// Project rows: the store operations the project workspace calls, and the two commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "store/support.h"

namespace velmoran::store_test {
namespace {

using namespace std::chrono_literals;

// Folds success and failure into one string, so a single comparison checks either the whole
// project or the error text. The success side is exact JSON, so key order and spacing count too.
std::string text_of(const Result<store::Project>& p) {
    return p ? json::to_text(*p) : "error: " + p.error().message;
}

// The path is what identifies a project: the second call finds the first row, keeps its id, name
// and createdAt, and moves only openedAt, here from t0 to t0 + 7.
TEST(ProjectRows, OpeningAFolderTwiceKeepsOneRow) {
    OpenStore s;
    auto first = store::upsert_project(*s.db, "/home/u/site", "site");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->id.size(), 24u);
    EXPECT_TRUE(std::all_of(first->id.begin(), first->id.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // The manual clock stands still until the test advances it, so reading it after the insert
    // still gives the time the row was stamped with.
    const std::int64_t t0 = s.clock.now_ms();
    // Doubled braces are the format library's escape for one literal brace. A new row starts with
    // empty instructions, no checks and verify on.
    EXPECT_EQ(text_of(first),
              fmt::format(R"({{"id":"{}","name":"site","path":"/home/u/site","instructions":"",)"
                          R"("createdAt":{},"openedAt":{},"checks":[],"verify":true}})",
                          first->id, t0, t0));
    s.clock.advance(7ms);
    // Another name and the verbatim form of the same path still name the first row.
    auto again = store::upsert_project(*s.db, "\\\\?\\/home/u/site", "renamed");
    EXPECT_EQ(text_of(again),
              fmt::format(R"({{"id":"{}","name":"site","path":"/home/u/site","instructions":"",)"
                          R"("createdAt":{},"openedAt":{},"checks":[],"verify":true}})",
                          first->id, t0, t0 + 7));
    // The id function takes no input, so two calls in a row must differ by themselves.
    EXPECT_NE(store::new_project_id(), store::new_project_id());
}

TEST(ProjectRows, PathText) {
    struct Case {
        std::string_view name;
        std::string path;
        std::string expected;
    };
    // The expected column holds either the path text or the error message. A verbatim share needs
    // more than dropping its first four characters, which would leave UNC\server\share\p; the
    // leading double backslash has to come back. The byte e9 opens a three-byte UTF-8 sequence
    // that never follows, and ed a0 80 has the right bit pattern but encodes the surrogate D800,
    // which UTF-8 forbids.
    const Case cases[] = {
        {"ordinary", "/home/u/p", "/home/u/p"},
        {"verbatim", "\\\\?\\C:\\code\\p", "C:\\code\\p"},
        {"verbatim share", "\\\\?\\UNC\\server\\share\\p", "\\\\server\\share\\p"},
        {"non-ASCII", "/home/u/\u00e9t\u00e9", "/home/u/\u00e9t\u00e9"},
        {"not UTF-8", "/home/u/caf\xe9",
         "This folder's path is not valid UTF-8 text, so it can't be opened as a project. Rename the folder "
         "and try "
         "again."},
        {"encoded surrogate", "/home/u/\xed\xa0\x80",
         "This folder's path is not valid UTF-8 text, so it can't be opened as a project. Rename the folder "
         "and try "
         "again."},
    };
    for (const auto& c : cases) {
        auto got = store::project_path_text(c.path);
        EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.name;
    }
}

// Each change builds on the row the one before left, so a field missing from a later change must
// show its earlier value.
TEST(ProjectRows, UpdatesRunInOrderAndOnlyForGivenFields) {
    OpenStore s;
    auto p = store::upsert_project(*s.db, "/p", "p");
    ASSERT_TRUE(p);
    const std::string head = fmt::format(R"({{"id":"{}",)", p->id);
    // One created_at fills both times, because the clock does not move between the insert and the
    // updates.
    const std::string times = fmt::format(R"("createdAt":{0},"openedAt":{0},)", p->created_at);

    store::ProjectChanges all;
    all.name = "Site";
    all.instructions = "Use tabs.";
    all.checks = std::vector<std::string>{"npm test", "make \"lint\""};
    EXPECT_EQ(text_of(store::update_project(*s.db, p->id, all)),
              head + R"("name":"Site","path":"/p","instructions":"Use tabs.",)" + times +
                  R"("checks":["npm test","make \"lint\""],"verify":true})");
    store::ProjectChanges verify_only;
    verify_only.verify = false;
    EXPECT_EQ(text_of(store::update_project(*s.db, p->id, verify_only)),
              head + R"("name":"Site","path":"/p","instructions":"Use tabs.",)" + times +
                  R"("checks":["npm test","make \"lint\""],"verify":false})");
    // An empty list is a given value and clears the checks, unlike a list left unset, which keeps
    // them.
    store::ProjectChanges no_checks;
    no_checks.checks = std::vector<std::string>{};
    ASSERT_TRUE(store::update_project(*s.db, p->id, no_checks));
    RawFile raw(s.file);
    // Checks are stored as JSON text and verify as an integer; the 0 is left from the previous
    // update, which this one must not reset.
    EXPECT_EQ(raw.one("SELECT checks, verify FROM projects"), "[]|0");
    // A change with no fields set still succeeds and answers with the row as it stands.
    EXPECT_EQ(text_of(store::update_project(*s.db, p->id, {})), text_of(store::get_project(*s.db, p->id)));
}

TEST(ProjectRows, StoredChecksThatAreNotAListOfTextsReadAsNone) {
    OpenStore s;
    auto p = store::upsert_project(*s.db, "/p", "p");
    ASSERT_TRUE(p);
    RawFile raw(s.file);
    // Each text fails in its own way: no JSON, a list of numbers, an object, a valid list followed
    // by more text, and nothing at all. The fourth shows that a good beginning is not enough. None
    // of them may make the project unreadable.
    for (const char* stored : {"not json", "[1,2]", "{\"a\":1}", "[\"ok\"] trailing", ""}) {
        // The text goes between single quotes as it is, so a new case must not contain one.
        // Setting verify to 7 checks that any nonzero number, not just 1, reads as true.
        raw.exec(fmt::format("UPDATE projects SET checks = '{}', verify = 7", stored));
        auto got = store::get_project(*s.db, p->id);
        ASSERT_TRUE(got) << stored;
        EXPECT_EQ(got->checks, std::vector<std::string>{}) << stored;
        EXPECT_TRUE(got->verify);
    }
}

// An UPDATE that matches no row is no error in SQL, so the failure comes from reading the row
// back. A delete has nothing to read back and succeeds for an unknown id.
TEST(ProjectRows, MissingIdsFailOnTheReadBack) {
    OpenStore s;
    EXPECT_EQ(text_of(store::get_project(*s.db, "nope")), "error: storage error: Query returned no rows");
    store::ProjectChanges name;
    name.name = "x";
    EXPECT_EQ(text_of(store::update_project(*s.db, "nope", name)),
              "error: storage error: Query returned no rows");
    EXPECT_TRUE(store::delete_project(*s.db, "nope"));
}

TEST(ProjectRows, DeletingAProjectKeepsItsConversations) {
    App t;
    auto p = store::upsert_project(t.db(), "/work", "work");
    ASSERT_TRUE(p);
    const std::string payload = fmt::format(
        R"({{"id":"c1","title":"T","message":[0,"user","a","a","{{}}"],"projectId":"{}"}})", p->id);
    ASSERT_EQ(t.invoke("conversation_save_message", payload), "null");
    // Shows that the link was stored, so its absence after the delete is the delete's doing.
    ASSERT_NE(t.invoke("conversations_list").find("projectId"), std::string::npos);
    ASSERT_TRUE(store::delete_project(t.db(), p->id));
    EXPECT_EQ(t.invoke("conversations_list"),
              fmt::format(R"([{{"id":"c1","title":"T","updatedAt":{}}}])", t.clock->now_ms()));
    EXPECT_EQ(t.invoke("projects_list"), "[]");
}

TEST(ProjectCommands, ListAndTouch) {
    App t;
    EXPECT_EQ(t.invoke("projects_list"), "[]");
    auto a = store::upsert_project(t.db(), "/a", "a");
    // Without this step both rows would carry the same openedAt, and their order would not show
    // that the latest opened comes first.
    t.clock->advance(1ms);
    auto b = store::upsert_project(t.db(), "/b", "b");
    ASSERT_TRUE(a && b);
    const std::string list = t.invoke("projects_list");
    // The position of each id in the JSON text stands for its place in the list.
    EXPECT_LT(list.find(b->id), list.find(a->id));
    t.clock->advance(1ms);
    EXPECT_EQ(t.invoke("project_touch", fmt::format(R"({{"id":"{}"}})", a->id)), "null");
    // Touching an unknown id is answered like a normal touch, while an id of the wrong type,
    // below, is an error.
    EXPECT_EQ(t.invoke("project_touch", R"({"id":"missing"})"), "null");
    const std::string touched = t.invoke("projects_list");
    EXPECT_LT(touched.find(a->id), touched.find(b->id));
    EXPECT_NE(touched.find(fmt::format(R"("openedAt":{})", t.clock->now_ms())), std::string::npos);
    EXPECT_EQ(t.invoke_error("project_touch", R"({"id":3})"),
              "invalid args `id` for command `project_touch`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace velmoran::store_test
