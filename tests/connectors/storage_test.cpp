// The stored list: what reads as empty, what an unreadable element costs (nothing but itself), the
// replace rule, one change at a time under the store's lock, ids and seconds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "connectors/settings.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "framework/clock.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Connection;

TEST(StoredList, TextThatIsNoArrayReadsAsEmpty) {
    struct Case {
        std::string_view name, text;
    };
    // The unfinished array lacks just its closing bracket. The record inside is whole, yet nothing
    // is rescued from it: the text must be an array to its end before its elements count one by
    // one.
    const Case cases[] = {
        {"empty array", "[]"},
        {"not JSON", "conn"},
        {"an object", R"({"id":"github"})"},
        {"an unfinished array", R"([{"id":"github","account":"a","connectedAt":1})"},
        {"empty text", ""},
    };
    for (const auto& c : cases) {
        // A new app for each case, so no case reads what the one before it stored.
        TestApp t;
        seed(t, c.text);
        EXPECT_EQ(t.invoke("connectors_list"), "[]") << c.name;
    }
    TestApp fresh;
    EXPECT_EQ(fresh.invoke("connectors_list"), "[]") << "no key";
    // Listing is a pure read: after it the key is still absent, not filled with an empty array.
    EXPECT_EQ(stored(fresh), "<none>");
}

TEST(StoredList, AnUnreadableElementIsKeptAndWrittenBackAfterTheRecords) {
    // A repeated key, a fractional time, a record without its id, and a value of another kind: each is
    // unreadable alone, and the records beside it still read.
    const std::string repeated = R"({"id":"c-2","id":"c-3","account":"a","connectedAt":1})";
    // The odd spacing is deliberate. The element must come back character for character, which a
    // parse and a rewrite would not give.
    const std::string fraction = R"({ "id" : "c-4", "account":"a", "connectedAt": 1.5 })";
    const std::string no_id = R"({"account":"a","connectedAt":1})";
    TestApp t;
    // The unreadable elements stand between and after the two good records, with loose spaces and
    // a line break around them, so both their order and their trimming show in the text written
    // back.
    seed(t, "[" + std::string(kCustom) + ",\n  " + repeated + "," + fraction + ", 7 ," + std::string(kLocal) +
                "," + no_id + "]");
    EXPECT_EQ(t.invoke("connectors_list"), list_of({kCustom, kLocal}));
    auto records = connectors::load_connections(db_of(t));
    ASSERT_TRUE(records);
    EXPECT_EQ(connectors::to_json(*records), list_of({kCustom, kLocal})) << "the records the changes see";
    // A rename rewrites the whole list, which is what moves the unreadable elements. The spaces
    // around the new name are cut off before it is stored.
    EXPECT_EQ(
        t.invoke("connector_rename", R"({"id":"c-0123456789","account":"this-computer","name":" Disk "})"),
        R"({"id":"c-0123456789","account":"this-computer","connectedAt":1700000200,"name":"Disk","command":"npx",)"
        R"("args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"envNames":["API_KEY"]})");
    std::string local(kLocal);
    // The 7 counts the quotes with the five letters of Files, so the name is replaced as a whole
    // JSON string.
    local.replace(local.find("\"Files\""), 7, "\"Disk\"");
    // The records come first in their own order, then the unreadable elements in theirs. Spaces
    // between elements are gone (" 7 " is now "7") while those inside the fraction element remain.
    EXPECT_EQ(stored(t), "[" + std::string(kCustom) + "," + local + "," + repeated + "," + fraction + ",7," +
                             no_id + "]");

    // A whole-list save keeps them too.
    ASSERT_TRUE(connectors::save_connections(db_of(t), {}));
    EXPECT_EQ(stored(t), "[" + repeated + "," + fraction + ",7," + no_id + "]");
    EXPECT_EQ(t.invoke("connectors_list"), "[]");
}

TEST(StoredList, UnknownKeysOfAReadableRecordGoOnTheNextSave) {
    TestApp t;
    seed(t, R"([{"id":"c-1","account":"a","connectedAt":1,"url":"https://x/","name":"X","future":[1]}])");
    // The record is written anew from the fields it was read into. That drops "future", puts the
    // name before the URL, and leaves no key for a permission that is false.
    EXPECT_EQ(t.invoke("connector_allow_risky", R"({"id":"c-1","account":"a","allow":false})"),
              R"({"id":"c-1","account":"a","connectedAt":1,"name":"X","url":"https://x/"})");
    EXPECT_EQ(stored(t), R"([{"id":"c-1","account":"a","connectedAt":1,"name":"X","url":"https://x/"}])");
}

// The fields not given here keep their defaults, and to_json leaves those out, so the expected
// texts below stay short.
Connection record(std::string id, std::string account, std::int64_t at) {
    Connection c;
    c.id = std::move(id);
    c.account = std::move(account);
    c.connected_at = at;
    return c;
}

TEST(KeepChoices, TheReplacedRecordPassesOnReadOnlyAndOffToolsOnly) {
    // Two records match the renewed one by id and account, the first and the third, and they
    // differ in their choices so that the result shows whose were taken.
    std::vector<Connection> list{record("c-1", "a", 1), record("c-2", "b", 2), record("c-1", "a", 3)};
    list[0].read_only = true;
    list[0].off_tools = {"a"};
    list[0].allow_risky = true;
    list[0].name = "Old";
    list[2].off_tools = {"z"};
    Connection renewed = record("c-1", "a", 4);
    renewed.off_tools = {"b", "c"};
    renewed.name = "New";
    connectors::keep_choices(list, renewed);
    // Both matches are removed and the renewed record goes to the end: three less two plus one.
    // The record of "c-2" moves up to the front.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c-2");
    // The first match decides. Its read-only flag and its tool "a" pass on, even over the renewed
    // record's own "b" and "c", while "z" from the later match is lost. The permission for risky
    // tools is not carried over, so it has to be given again, and the new name stands.
    EXPECT_EQ(connectors::to_json(list[1]),
              R"({"id":"c-1","account":"a","connectedAt":4,"name":"New","readOnly":true,"offTools":["a"]})");

    // With no record to replace, the new one is added as it is.
    connectors::keep_choices(list, record("c-3", "a", 5));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(connectors::to_json(list[2]), R"({"id":"c-3","account":"a","connectedAt":5})");
}

TEST(ChangeConnections, AFailedChangeWritesNothingAndKeepsItsSentence) {
    TestApp t;
    seed(t, list_of({kGitHub}));
    auto changed =
        connectors::change_connections(db_of(t), [](std::vector<Connection>& list) -> Result<void> {
            // The list is emptied before the failure, so a store that wrote it regardless would
            // lose the GitHub record.
            list.clear();
            return fail("no thanks");
        });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "no thanks");
    EXPECT_EQ(stored(t), list_of({kGitHub}));
}

// The threads change different records of one stored text. Without a lock around the whole read,
// change and write, one could save a list read before the other's change and undo it.
TEST(ChangeConnections, ChangesFromTwoThreadsAtOnceAllLand) {
    TestApp t;
    seed(t, list_of({kCustom, kLocal}));
    store::Db& db = db_of(t);
    constexpr int kChanges = 200;
    // Each string is written by one thread and read after both joins, so neither needs a lock.
    std::string rename_failure, tools_failure;
    std::thread renames([&] {
        for (int i = 0; i < kChanges; ++i)
            if (auto r = connectors::rename(db, "c-0a1b2c3d4e", "mcp.example.com:8443",
                                            "Docs " + std::to_string(i));
                !r)
                rename_failure = r.error().message;
    });
    std::thread tools([&] {
        for (int i = 0; i < kChanges; ++i)
            if (auto r =
                    connectors::set_tools_off(db, "c-0123456789", "this-computer", {"t" + std::to_string(i)});
                !r)
                tools_failure = r.error().message;
    });
    renames.join();
    tools.join();
    EXPECT_EQ(rename_failure, "");
    EXPECT_EQ(tools_failure, "");
    auto list = connectors::load_connections(db);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The last round has i = 199, and each thread's final change must survive the other's writes.
    // The name "Files" shows that renaming one record left its neighbour alone.
    EXPECT_EQ((*list)[0].name, "Docs 199");
    EXPECT_EQ((*list)[1].off_tools, std::vector<std::string>{"t199"});
    EXPECT_EQ((*list)[1].name, "Files");
}

TEST(ConnectorIds, AreCAndTenLowerCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = connectors::new_id();
        // Two characters of prefix and ten hex digits, two for each of the five random bytes.
        ASSERT_EQ(id.size(), 12u) << id;
        EXPECT_EQ(id.substr(0, 2), "c-");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 45u);  // five random bytes: a repeat in 50 is all but impossible
}

TEST(ConnectorTime, WholeSecondsAndNothingBefore1970) {
    struct Case {
        std::int64_t ms;
        std::uint64_t secs;
    };
    // Part seconds are cut off, not rounded: 999 ms is still second 0. Times before 1970 become 0,
    // since the result is unsigned and a negative value would wrap round to a huge one.
    const Case cases[] = {{1'700'000'000'999, 1'700'000'000}, {999, 0}, {0, 0}, {-1, 0}, {-5'000, 0}};
    for (const auto& c : cases) {
        framework::ManualClock clock(c.ms);
        EXPECT_EQ(connectors::now_secs(clock), c.secs) << c.ms;
    }
}

}  // namespace
}  // namespace velmoran::connectors_test
