// The settings table, the lock's two failure texts, and the clock the rows are stamped with.
#include <gtest/gtest.h>

#include <string>

#include "store/support.h"

namespace velmoran::store_test {
namespace {

TEST(Settings, GetPutRemove) {
    OpenStore s;
    // Two layers come back: the outer result says whether the store worked, the inner optional
    // whether the key exists. The star removes only the outer one.
    auto get = [&](std::string_view key) {
        return *s.db->run([&](store::Connection& c) { return store::get_setting(c, key); });
    };
    EXPECT_EQ(get("web.searxng"), std::nullopt);
    ASSERT_TRUE(
        s.db->run([](store::Connection& c) { return store::put_setting(c, "web.searxng", "http://a"); }));
    // A second put on the same key replaces the value; the raw query below finds one row, not two.
    ASSERT_TRUE(s.db->run([](store::Connection& c) { return store::put_setting(c, "web.searxng", ""); }));
    // An empty text is a value, not an absent key.
    EXPECT_EQ(get("web.searxng"), std::optional<std::string>(""));
    RawFile raw(s.file);
    // The line is the key, the separator and an empty value. A NULL would have read as "NULL", so
    // this proves that empty text was stored.
    EXPECT_EQ(raw.rows("SELECT key, value FROM settings"), std::vector<std::string>{"web.searxng|"});
    ASSERT_TRUE(s.db->run([](store::Connection& c) { return store::remove_setting(c, "web.searxng"); }));
    // Removing a key that is already gone succeeds as well.
    ASSERT_TRUE(s.db->run([](store::Connection& c) { return store::remove_setting(c, "web.searxng"); }));
    EXPECT_EQ(get("web.searxng"), std::nullopt);
}

// The connector list is kept as plain text and handed back unchanged. Even an empty text, which is
// not valid JSON, is saved and stays distinct from never having saved a list.
TEST(Settings, ConnectorList) {
    OpenStore s;
    EXPECT_EQ(*store::load_connectors_setting(*s.db), std::optional<std::string>());
    ASSERT_TRUE(store::save_connectors_setting(*s.db, R"([{"id":"x"}])"));
    EXPECT_EQ(*store::load_connectors_setting(*s.db), std::optional<std::string>(R"([{"id":"x"}])"));
    ASSERT_TRUE(store::save_connectors_setting(*s.db, ""));
    EXPECT_EQ(*store::load_connectors_setting(*s.db), std::optional<std::string>(""));
}

TEST(Settings, EngineFailuresAreWorded) {
    OpenStore s;
    RawFile raw(s.file);
    // The table is dropped through a second connection while the store has the file open, so the
    // next statement on the store's own connection fails inside SQLite.
    raw.exec("DROP TABLE settings");
    EXPECT_EQ(store::load_connectors_setting(*s.db).error().message,
              "storage error: no such table: settings");
    // The bare settings call gives the same text as the connector function, so the "storage error:
    // " prefix does not belong to the connector code.
    EXPECT_EQ(s.db->run([](store::Connection& c) { return store::get_setting(c, "k"); }).error().message,
              "storage error: no such table: settings");
}

TEST(StoreLock, APoisonedLockAnswersEveryStoreCommandTheSame) {
    App t;
    // Proves the store worked before the lock was poisoned and leaves one memory for the count at
    // the end. The first five characters are the opening brace and the quoted key id.
    ASSERT_EQ(t.invoke("memory_add", R"({"text":"x","origin":"user"})").substr(0, 5), R"({"id")");
    t.poison();
    struct Case {
        std::string_view command;
        std::string_view payload;
    };
    // The payloads are well formed, so the answer comes from the lock and not from argument
    // checking, which has its own wording. A new store command belongs in this list too.
    const Case cases[] = {
        {"conversations_list", "{}"},
        {"conversation_messages", R"({"id":"c"})"},
        {"conversation_save_message", R"({"id":"c","title":"t","message":[0,"user","","",""]})"},
        {"conversation_rename", R"({"id":"c","title":"t"})"},
        {"conversation_delete", R"({"id":"c"})"},
        {"memory_list", "{}"},
        {"memory_add", R"({"text":"y","origin":"user"})"},
        {"memory_update", R"({"id":1,"pinned":true})"},
        {"memory_mark_used", R"({"ids":[1]})"},
        {"memory_search", R"({"terms":["x"],"limit":5})"},
        {"memory_delete", R"({"id":1})"},
        {"memory_clear", "{}"},
        {"memory_enabled", "{}"},
        {"memory_enabled_set", R"({"enabled":false})"},
        {"memory_with_cloud", "{}"},
        {"memory_with_cloud_set", R"({"on":true})"},
        {"projects_list", "{}"},
        {"project_touch", R"({"id":"p"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), "storage is unavailable") << c.command;
    // These functions are called directly on the store rather than by command name, and must give
    // the same text, without the "storage error: " prefix that SQLite failures carry.
    EXPECT_EQ(store::load_connectors_setting(t.db()).error().message, "storage is unavailable");
    EXPECT_EQ(store::save_connectors_setting(t.db(), "[]").error().message, "storage is unavailable");
    EXPECT_EQ(store::upsert_project(t.db(), "/p", "p").error().message, "storage is unavailable");
    EXPECT_EQ(store::get_project(t.db(), "p").error().message, "storage is unavailable");
    EXPECT_EQ(store::update_project(t.db(), "p", {}).error().message, "storage is unavailable");
    EXPECT_EQ(store::delete_project(t.db(), "p").error().message, "storage is unavailable");
    // Nothing was written while it was poisoned.
    RawFile raw(t.file());
    // The raw connection does not go through the store's lock, so it can still read. One memory
    // means that neither the add nor the delete and clear above took effect; no conversation means
    // that the save did not either.
    EXPECT_EQ(raw.one("SELECT count(*) FROM memories"), "1");
    EXPECT_EQ(raw.one("SELECT count(*) FROM conversations"), "0");
}

TEST(StoreClock, TimesBefore1970AreStampedZero) {
    // Minus 86,400,000 milliseconds is exactly one day before the start of 1970. The app is built
    // directly here because App makes its own clock with the default time.
    auto clock = std::make_shared<framework::ManualClock>(-86'400'000);
    testing::TestApp t(testing::TestApp::Options{{}, clock, 0});
    ASSERT_EQ(
        t.invoke("conversation_save_message", R"({"id":"c","title":"t","message":[0,"user","","",""]})"),
        "null");
    EXPECT_EQ(t.invoke("conversations_list"), R"([{"id":"c","title":"t","updatedAt":0}])");
    // Creation and update times become 0, but lastUsedAt stays null: a memory not yet used differs
    // from one used at time zero.
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"old","origin":"user"})"),
              R"({"id":1,"text":"old","origin":"user","conversationId":null,"pinned":false,"createdAt":0,)"
              R"("updatedAt":0,"lastUsedAt":null})");
}

}  // namespace
}  // namespace velmoran::store_test
