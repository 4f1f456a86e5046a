// The conversation commands through the dispatcher, as the frontend calls them.
#include <gtest/gtest.h>

#include <string>

#include "store/support.h"

namespace velmoran::store_test {
namespace {

using namespace std::chrono_literals;

// Drives the conversation commands with JSON payloads and compares whole replies as text, so key
// order and omitted keys matter too. This helper builds the usual save payload; tests that need
// another message shape write theirs out. Each test starts its own App, whose clock the test
// advances by hand, which makes the expected times exact. Where a reply alone would not show what
// was stored, RawFile queries the database file directly.
std::string save(std::string_view id, std::string_view title, int seq, std::string_view text,
                 std::string_view extra = "") {
    // Nothing is escaped, so the arguments must already be valid inside JSON strings. The text
    // serves as both display and content, and extra lands after the message object, so it has to
    // begin with its own comma.
    return fmt::format(
        R"({{"id":"{}","title":"{}","message":{{"role":"user","seq":{},"display":"{}","content":"{}","meta":"{{}}"}}{}}})",
        id, title, seq, text, text, extra);
}

TEST(ConversationCommands, ASavedMessageMakesTheConversation) {
    App t;
    // Read before the save, yet equal to the stored time, because the clock stands still until
    // advanced.
    const std::int64_t first = t.clock->now_ms();
    EXPECT_EQ(t.invoke("conversation_save_message", save("c1", "Hello", 0, "hi", R"(,"projectId":null)")),
              "null");
    // A null projectId is left out of the listing rather than sent as null; the query below shows
    // it stored as NULL.
    EXPECT_EQ(t.invoke("conversations_list"),
              fmt::format(R"([{{"id":"c1","title":"Hello","updatedAt":{}}}])", first));
    EXPECT_EQ(t.invoke("conversation_messages", R"({"id":"c1"})"),
              R"([{"seq":0,"role":"user","display":"hi","content":"hi","meta":"{}"}])");
    RawFile raw(t.file());
    EXPECT_EQ(raw.one("SELECT created_at, updated_at, project_id FROM conversations"),
              fmt::format("{}|{}|NULL", first, first));
}

TEST(ConversationCommands, LaterSavesKeepTitleAndProjectAndMoveTheConversationUp) {
    App t;
    ASSERT_EQ(t.invoke("conversation_save_message", save("a", "First", 0, "x", R"(,"projectId":"p1")")),
              "null");
    t.clock->advance(5ms);
    ASSERT_EQ(t.invoke("conversation_save_message", save("b", "Second", 0, "y")), "null");
    t.clock->advance(5ms);
    // With a first saved at T, b is saved at T+5 and a again at T+10. So third is T+10, b shows
    // third - 5, and a moves to the top.
    const std::int64_t third = t.clock->now_ms();
    // Another title and project on a later save change nothing but the time.
    ASSERT_EQ(t.invoke("conversation_save_message", save("a", "Other", 1, "z", R"(,"projectId":"p2")")),
              "null");
    EXPECT_EQ(t.invoke("conversations_list"),
              fmt::format(R"([{{"id":"a","title":"First","updatedAt":{},"projectId":"p1"}},)"
                          R"({{"id":"b","title":"Second","updatedAt":{}}}])",
                          third, third - 5));
}

TEST(ConversationCommands, RenameKeepsThePlaceAndDeleteTakesTheMessages) {
    App t;
    ASSERT_EQ(t.invoke("conversation_save_message", save("a", "A", 0, "x")), "null");
    t.clock->advance(1ms);
    ASSERT_EQ(t.invoke("conversation_save_message", save("b", "B", 0, "y")), "null");
    const std::int64_t b_time = t.clock->now_ms();
    t.clock->advance(1ms);
    EXPECT_EQ(t.invoke("conversation_rename", R"({"id":"a","title":"Renamed"})"), "null");
    // Conversation a was saved 1 ms before b and renamed 1 ms after it. Had the rename touched
    // updatedAt, a would show b_time + 1 and be listed first.
    EXPECT_EQ(
        t.invoke("conversations_list"),
        fmt::format(
            R"([{{"id":"b","title":"B","updatedAt":{}}},{{"id":"a","title":"Renamed","updatedAt":{}}}])",
            b_time, b_time - 1));
    EXPECT_EQ(t.invoke("conversation_delete", R"({"id":"b"})"), "null");
    EXPECT_EQ(t.invoke("conversation_messages", R"({"id":"b"})"), "[]");
    RawFile raw(t.file());
    // Counts in the file itself, so messages left behind by the delete would show even if the
    // command hid them.
    EXPECT_EQ(raw.one("SELECT count(*) FROM messages WHERE conversation_id = 'b'"), "0");
    // Ids that name nothing are not errors.
    EXPECT_EQ(t.invoke("conversation_rename", R"({"id":"zz","title":"T"})"), "null");
    EXPECT_EQ(t.invoke("conversation_delete", R"({"id":"zz"})"), "null");
    EXPECT_EQ(t.invoke("conversation_messages", R"({"id":"zz"})"), "[]");
}

TEST(ConversationCommands, MessagesComeBackInSeqOrderAndASeqIsReplacedInPlace) {
    App t;
    // Saved out of order, so the sorted reply below cannot come from insertion order.
    for (int seq : {2, 0, 1})
        ASSERT_EQ(t.invoke("conversation_save_message", save("c", "T", seq, "m" + std::to_string(seq))),
                  "null");
    // A message may also be an array, read by position as seq, role, display, content and meta. It
    // reuses seq 1, so it replaces the role, texts and meta of m1 and adds no row.
    ASSERT_EQ(t.invoke("conversation_save_message",
                       R"({"id":"c","title":"T","message":[1,"assistant","shown","said","{\"k\":[1,2]}"]})"),
              "null");
    // A negative seq is accepted and sorts before 0, the unknown key is ignored, and meta is kept
    // as plain text that need not be JSON.
    ASSERT_EQ(
        t.invoke(
            "conversation_save_message",
            R"({"id":"c","title":"T","message":{"seq":-4,"role":"user","display":"","content":"","meta":"not json","extra":1}})"),
        "null");
    EXPECT_EQ(t.invoke("conversation_messages", R"({"id":"c"})"),
              R"([{"seq":-4,"role":"user","display":"","content":"","meta":"not json"},)"
              R"({"seq":0,"role":"user","display":"m0","content":"m0","meta":"{}"},)"
              R"({"seq":1,"role":"assistant","display":"shown","content":"said","meta":"{\"k\":[1,2]}"},)"
              R"({"seq":2,"role":"user","display":"m2","content":"m2","meta":"{}"}])");
}

TEST(ConversationCommands, ARefusedRoleLeavesTheNewConversationWithoutMessages) {
    App t;
    // The role passes argument decoding and is refused only by the table's CHECK constraint, which
    // is why this is a storage error and not an invalid args one.
    EXPECT_EQ(
        t.invoke_error(
            "conversation_save_message",
            R"({"id":"n","title":"New","message":{"seq":0,"role":"system","display":"","content":"","meta":""}})"),
        "storage error: CHECK constraint failed: role IN ('user', 'assistant')");
    const std::int64_t now = t.clock->now_ms();
    // The conversation row outlives the refused message, so callers can meet a listed conversation
    // that has no messages.
    EXPECT_EQ(t.invoke("conversations_list"),
              fmt::format(R"([{{"id":"n","title":"New","updatedAt":{}}}])", now));
    EXPECT_EQ(t.invoke("conversation_messages", R"({"id":"n"})"), "[]");
}

TEST(ConversationCommands, RefusedArgumentsTouchNothing) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view payload;
        std::string_view error;
    };
    // Each error names the argument by its key in the payload, then the cause. Even 4.0 is refused
    // as a seq, although its value is whole, and keys are matched by exact case.
    const Case cases[] = {
        {"no message", "conversation_save_message", R"({"id":"c","title":"t"})",
         "invalid args `message` for command `conversation_save_message`: command conversation_save_message "
         "missing "
         "required key message"},
        {"meta missing", "conversation_save_message",
         R"({"id":"c","title":"t","message":{"seq":0,"role":"user","display":"","content":""}})",
         "invalid args `message` for command `conversation_save_message`: missing field `meta`"},
        {"seq with a fraction", "conversation_save_message",
         R"({"id":"c","title":"t","message":{"seq":4.0,"role":"user","display":"","content":"","meta":""}})",
         "invalid args `message` for command `conversation_save_message`: invalid type: floating point "
         "`4.0`, expected "
         "i64"},
        {"seq as text", "conversation_save_message",
         R"({"id":"c","title":"t","message":{"seq":"4","role":"user","display":"","content":"","meta":""}})",
         "invalid args `message` for command `conversation_save_message`: invalid type: string \"4\", "
         "expected i64"},
        {"Seq spelt otherwise", "conversation_save_message",
         R"({"id":"c","title":"t","message":{"Seq":4,"role":"user","display":"","content":"","meta":""}})",
         "invalid args `message` for command `conversation_save_message`: missing field `seq`"},
        {"four elements", "conversation_save_message", R"({"id":"c","title":"t","message":[0,"user","",""]})",
         "invalid args `message` for command `conversation_save_message`: invalid length 4, expected struct "
         "StoredMessage with 5 elements"},
        {"project as number", "conversation_save_message",
         R"({"id":"c","title":"t","message":[0,"user","","",""],"projectId":5})",
         "invalid args `projectId` for command `conversation_save_message`: invalid type: integer `5`, "
         "expected a "
         "string"},
        {"rename without title", "conversation_rename", R"({"id":"c"})",
         "invalid args `title` for command `conversation_rename`: command conversation_rename missing "
         "required key "
         "title"},
        {"messages id as number", "conversation_messages", R"({"id":1})",
         "invalid args `id` for command `conversation_messages`: invalid type: integer `1`, expected a "
         "string"},
    };
    // One App serves all the cases, so the empty list at the end shows that no refused save left a
    // conversation behind.
    App t;
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), c.error) << c.name;
    // The listing takes no arguments, so even an array as payload is accepted.
    EXPECT_EQ(t.invoke("conversations_list", "[1,2]"), "[]");
}

}  // namespace
}  // namespace velmoran::store_test
