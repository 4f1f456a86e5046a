// The road of a call: lookup by exact name, the kind it runs as, and replies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "lib/setup.h"
#include "log/log.h"
#include "test_commands.h"

namespace velmoran::lib_test {
namespace {

using namespace std::chrono_literals;
using framework::Payload;
using framework::Reply;

TEST(Dispatch, MatchesTheWholeNameExactly) {
    TableApp t;
    EXPECT_EQ(t.invoke("memory_list"), "[]");
    // Near misses of real names: other case, a space at either end, a letter missing or added, a
    // bare prefix. For the empty name the message has two spaces in a row, since nothing stands
    // between them.
    const std::string_view unknown[] = {
        "Memory_list",
        "memory_list ",
        " memory_list",
        "memory_lis",
        "memory_lists",
        "MEMORY_LIST",
        "",
        "memory_l",
        "conversation_save_message_",
    };
    for (auto name : unknown)
        EXPECT_EQ(t.invoke_error(name), fmt::format("Command {} not found", name)) << name;
    // The plugin prefix never reaches the app's own table: the framework's gate answers such a name.
    EXPECT_EQ(t.invoke_error("plugin:memory_list"), "Command plugin:memory_list not allowed by ACL");
}

TEST(Dispatch, AnUnknownNameIsRefusedBeforeItsPayloadIsRead) {
    TableApp t;
    // The payload is not valid JSON, so reading it first would have given a parse error instead of
    // this sentence.
    EXPECT_EQ(t.invoke_error("memory_deletes", "{not json"), "Command memory_deletes not found");
    // A payload of raw bytes, which is no JSON either, gets the same answer.
    auto reply = t.call("memory_deletes", Payload::bytes({1, 2}));
    EXPECT_EQ(reply.text, "Command memory_deletes not found");
}

TEST(Dispatch, ASyncCommandFailingOnItsFirstArgumentLeavesTheNextCallServed) {
    TableApp t;
    EXPECT_EQ(t.invoke_error("memory_delete", R"({"id":"3"})"),
              "invalid args `id` for command `memory_delete`: invalid type: string \"3\", expected i64");
    EXPECT_EQ(t.invoke("memory_delete", R"({"id":3})"), "null");
    // The list holds a single 3, so the refused call left nothing behind.
    EXPECT_EQ(t.invoke("memory_list"), "[3]");
}

TEST(Dispatch, OverlappingCallsOfOneTaskEachGetTheirOwnReply) {
    auto clock = std::make_shared<framework::ManualClock>();
    TableApp t(clock);
    // The first call sleeps longer than the second, so the replies must come back in the opposite
    // order to the starts.
    auto first = t.start("task_sleep_echo", Payload::json_text(R"({"tag":"first","waitMs":200})"));
    auto second = t.start("task_sleep_echo", Payload::json_text(R"({"tag":"second","waitMs":100})"));
    // Both tasks must be asleep before the clock moves. One that began its sleep after the advance
    // would count from the later time and not wake when expected.
    ASSERT_TRUE(clock->wait_for_sleepers(2, testing::kWaitLimit));

    // Both tasks are asleep, and the IPC thread still serves synchronous calls.
    EXPECT_EQ(t.invoke("memory_list"), "[]");

    clock->advance(100ms);
    // Waiting with a limit before get() turns a lost reply into a failed test and not a hang.
    ASSERT_EQ(second.wait_for(testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(second.get().text, "\"second\"");
    // A wait of zero just looks: at 100 ms the second task is due, while the first still has 100
    // ms to go.
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    clock->advance(100ms);
    ASSERT_EQ(first.wait_for(testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(first.get().text, "\"first\"");
}

TEST(Dispatch, SyncCommandsRunOnTheIpcThreadAndTasksOnTheWorkers) {
    TableApp t;
    const auto* sync = kTestTable.find("memory_list");
    const auto* task = kTestTable.find("task_sleep_echo");
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(task, nullptr);
    // The kind stored in the table entry is what is compared; the test does not observe the
    // threads themselves.
    EXPECT_EQ(sync->kind, commands::Kind::Sync);
    EXPECT_EQ(task->kind, commands::Kind::Task);
    EXPECT_EQ(kTestTable.find("task_sleep_ech"), nullptr);
}

TEST(Dispatch, ATaskStillRunningAtShutDownIsAnsweredWithTheFixedRejection) {
    auto clock = std::make_shared<framework::ManualClock>();
    TableApp t(clock);
    // 3600000 ms is an hour, and the clock is not advanced in this test, so stopping the host is
    // what ends the call.
    auto pending = t.start("task_sleep_echo", Payload::json_text(R"({"tag":"late","waitMs":3600000})"));
    // Without this wait the host could stop before the task had begun, which is not the case meant
    // here.
    ASSERT_TRUE(clock->wait_for_sleepers(1, testing::kWaitLimit));
    t.host().stop();
    ASSERT_EQ(pending.wait_for(testing::kWaitLimit), std::future_status::ready);
    auto reply = pending.get();
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.text, "The command ended without an answer. Try again.");
}

TEST(Replies, EachResultFormBecomesItsReply) {
    TableApp t;
    EXPECT_EQ(t.invoke("nothing_back_cmd"), "null");
    EXPECT_EQ(t.invoke("task_nothing_cmd"), "null");
    EXPECT_EQ(t.invoke("memory_delete", R"({"id":4})"), "null");
    // A text result is sent as JSON, hence the quotes around it. The last part reads "none"
    // because the payload gives two values and no third.
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"likes tea","origin":"user"})"), R"("likes tea|user|none")");
    auto bytes = t.call("bytes_reply_cmd", Payload());
    EXPECT_EQ(bytes.kind, Reply::Kind::Bytes);
    EXPECT_EQ(bytes.bytes, (framework::Bytes{0x89, 'P', 'N', 'G'}));
    // The command's own sentence is the rejection, unchanged.
    EXPECT_EQ(t.invoke_error("memory_delete", R"({"id":-1})"), "That memory no longer exists.");
}

TEST(Replies, AnExceptionFromACommandIsLoggedAndAnsweredOnce) {
    std::vector<std::string> lines;
    // The second command is a task, so its line may be logged from another thread than the test's;
    // the lock guards the list.
    std::mutex m;
    log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(m);
        lines.push_back(fmt::format("{} {}: {}", log::level_name(level), target, message));
    });
    {
        // The inner scope ends the app before the sink is removed and the lines are read, so no
        // command is still logging by then.
        TableApp t;
        EXPECT_EQ(t.invoke_error("sync_throws_cmd"),
                  "The command failed unexpectedly. Try again, and restart the app if it keeps happening.");
        EXPECT_EQ(t.invoke_error("task_throws_cmd"),
                  "The command failed unexpectedly. Try again, and restart the app if it keeps happening.");
        EXPECT_EQ(t.invoke("memory_list"), "[]");
    }
    // The sink refers to local variables, so it has to go before they do.
    log::set_sink(nullptr);
    // What the exception said belongs in the log; the caller was given the general sentence alone.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "ERROR velmoran_lib::ipc: command sync_throws_cmd failed unexpectedly: index 7 out of range",
            "ERROR velmoran_lib::ipc: command task_throws_cmd failed unexpectedly: bad state",
        }));
}

TEST(ProductTable, HoldsOnlyBuiltCommandsSoOtherNamesAreUnknown) {
    testing::TestApp t;  // lib::setup and lib::dispatch_command
    // Every catalogued command that is not built yet is unknown to the running app, exactly as a name
    // that is no command at all.
    std::set<std::string_view> built;
    for (const auto& entry : lib::command_table())
        built.insert(entry.name);
    std::size_t unbuilt = 0;
    for (const auto& entry : lib::command_catalogue()) {
        if (built.count(entry.name)) continue;
        ++unbuilt;
        EXPECT_EQ(t.invoke_error(entry.name), fmt::format("Command {} not found", entry.name)) << entry.name;
    }
    // A built command absent from the catalogue would be counted in built but matched by no entry,
    // and the sum would come out too large.
    EXPECT_EQ(unbuilt + built.size(), lib::command_catalogue().size());
    EXPECT_EQ(t.invoke_error("nonexistent_cmd"), "Command nonexistent_cmd not found");
    for (const auto& entry : lib::command_table())
        EXPECT_EQ(lib::catalogued_kind(entry.name), entry.kind) << entry.name;
}

TEST(ProductTable, TheCatalogueFixesEachCommandsKind) {
    auto catalogue = lib::command_catalogue();
    EXPECT_EQ(catalogue.size(), 189u);
    std::size_t sync = 0;
    // A set keeps each length once. With 9 as the smallest and 25 as the largest, 17 different
    // lengths (25 - 9 + 1) leave no gap between them.
    std::set<std::size_t> lengths;
    for (const auto& c : catalogue) {
        // The comparison adds 1 for a sync command and 0 for another.
        sync += c.kind == commands::Kind::Sync;
        lengths.insert(c.name.size());
    }
    EXPECT_EQ(sync, 74u);
    EXPECT_EQ(lengths.size(), 17u);  // every length from 9 to 25
    EXPECT_EQ(*lengths.begin(), 9u);
    EXPECT_EQ(*lengths.rbegin(), 25u);
    EXPECT_EQ(lib::catalogued_kind("memory_enabled_set"), commands::Kind::Sync);
    EXPECT_EQ(lib::catalogued_kind("data_query"), commands::Kind::Task);
    EXPECT_EQ(lib::catalogued_kind("local_api_start"), commands::Kind::Task);
    EXPECT_EQ(lib::catalogued_kind("local_api_stop"), commands::Kind::Sync);
    // One letter short of a real name gives no kind, so the catalogue also matches whole names.
    EXPECT_EQ(lib::catalogued_kind("memory_enabled_se"), std::nullopt);
}

}  // namespace
}  // namespace velmoran::lib_test
