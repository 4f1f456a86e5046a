/*
 * Runs the framework's App headless and checks how it keeps states, routes calls, emits events,
 * sends on channels and resolves its folders. A test passes a handler in TestApp::Options; calls
 * started by the test reach it on the IPC thread and their replies come back through futures.
 * Events and channel messages end in a Capture, which the tests read or wait on. Locals that a
 * handler captures by reference are declared before the TestApp, so they outlive it.
 */
#include "framework/app.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless.h"
#include "support/test_app.h"

namespace velmoran::framework {
namespace {

using testing::TestApp;

// Returning false means the handler doesn't know the command. This suits tests that need an App
// but no commands.
TestApp::Options declining() {
    TestApp::Options options;
    options.handler = [](App&, Call&) { return false; };
    return options;
}

TestApp::Options handled_by(CommandHandler handler) {
    TestApp::Options options;
    options.handler = std::move(handler);
    return options;
}

// Db and DataStore have the same layout on purpose: a state is found by its type, so equal
// contents must not mix them up.
struct Db {
    int id;
};
struct DataStore {
    int id;
};

TEST(AppStates, AreFetchedByTypeAndManagedOnce) {
    TestApp t(declining());
    App& app = t.app();
    EXPECT_EQ(app.state<Db>(), nullptr);
    auto db = std::make_shared<Db>(Db{1});
    EXPECT_TRUE(app.manage(db));
    EXPECT_TRUE(app.manage(std::make_shared<DataStore>(DataStore{2})));
    // The second Db is refused and the first stays in place, so pointers already fetched from
    // state() remain right.
    EXPECT_FALSE(app.manage(std::make_shared<Db>(Db{3})));
    ASSERT_EQ(app.state<Db>(), db.get());
    EXPECT_EQ(app.state<Db>()->id, 1);
    EXPECT_EQ(app.state<DataStore>()->id, 2);
}

TEST(AppRouting, PluginCallsNeverReachTheCommandHandler) {
    std::atomic<int> handled = 0;
    TestApp t(handled_by([&](App&, Call&) {
        ++handled;
        return false;
    }));
    // The "plugin:" call is turned away before the handler is asked, so the counter stays at 0.
    EXPECT_EQ(t.invoke_error("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
    EXPECT_EQ(handled, 0);
    // The name isn't trimmed: the trailing space makes it a different command and shows as two
    // spaces in the text. The handler is asked first, hence the count of 1.
    EXPECT_EQ(t.invoke_error("memory_list "), "Command memory_list  not found");
    EXPECT_EQ(handled, 1);
}

TEST(AppRouting, CallsRunOnTheIpcThreadInSubmitOrder) {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    TestApp t(handled_by([&](App&, Call& call) {
        std::lock_guard lock(m);
        seen.push_back(call.name);
        threads.push_back(std::this_thread::get_id());
        // The reply comes after both vectors are filled. Once all futures have been read, the test
        // can look at the vectors without the lock.
        call.reply.resolve_json("null");
        return true;
    }));
    // All 20 calls are started before the first answer is awaited, so they can queue up and the
    // order is really tested.
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 20; ++i)
        replies.push_back(t.start("call_" + std::to_string(i), Payload()));
    for (auto& r : replies)
        EXPECT_EQ(r.get().text, "null");
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(seen[i], "call_" + std::to_string(i));
    for (auto id : threads)
        EXPECT_EQ(id, t.host().runtime().ipc_thread_id());
}

TEST(AppRouting, ACallWhoseReplyIsDroppedGetsTheFixedRejection) {
    std::promise<void> parked;
    ReplyHandle kept;
    TestApp t(handled_by([&](App&, Call& call) {
        // Moving the handle out keeps the call open after the handler returns; left in the Call,
        // it would be dropped with it.
        kept = std::move(call.reply);  // held, never answered
        parked.set_value();
        return true;
    }));
    auto reply = t.start("holds_its_reply", Payload());
    // This wait ensures the handler has stored the handle before this thread overwrites it.
    // Without it, both threads could touch `kept` at once.
    parked.get_future().wait();
    kept = ReplyHandle();
    EXPECT_EQ(reply.get().text, kUnansweredText);
}

TEST(AppEvents, GoToTheSinkWithTheirJsonPayload) {
    TestApp t(declining());
    ASSERT_TRUE(t.app().emit("download-progress", json::Value(json::Object{{"done", 5}, {"id", "m1"}})));
    // A plain string is encoded as a JSON string, so its inner quotes arrive escaped.
    ASSERT_TRUE(t.app().emit("app-menu", std::string_view("file \"open\"")));
    auto events = t.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (CapturedEvent{"download-progress", R"({"done":5,"id":"m1"})"}));
    EXPECT_EQ(events[1], (CapturedEvent{"app-menu", R"("file \"open\"")"}));
}

TEST(CaptureWatch, AWatcherThatKeepsNothingSeesEverythingInOrderAndLeavesNothingBehind) {
    Capture capture;
    std::vector<std::string> seen;
    // Exactly one of the two pointers is set per call: the event for emit(), the message for
    // deliver().
    capture.watch(
        [&](const CapturedEvent* e, const ChannelMessage* m) {
            seen.push_back(e ? "event " + e->name
                             : "channel " + std::to_string(m->channel) + " " + m->message);
        },
        /*keep=*/false);
    ASSERT_TRUE(capture.deliver(3, R"("a")"));
    ASSERT_TRUE(capture.emit("progress", "1"));
    ASSERT_TRUE(capture.deliver(3, R"("b")"));
    EXPECT_EQ(seen, (std::vector<std::string>{R"(channel 3 "a")", "event progress", R"(channel 3 "b")"}));
    EXPECT_TRUE(capture.messages(3).empty());
    EXPECT_TRUE(capture.events().empty());

    // Without a watcher everything is kept again, whatever the last watcher asked for.
    capture.watch(nullptr, /*keep=*/false);
    ASSERT_TRUE(capture.deliver(3, R"("c")"));
    EXPECT_EQ(capture.messages(3), std::vector<std::string>{R"("c")"});
}

TEST(AppChannels, KeepSendOrderAndReportAFailedDelivery) {
    TestApp t(declining());
    Channel ch = t.app().channel(7);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(ch.send(i));
    ASSERT_TRUE(t.app().channel(8).send(std::string("other")));
    auto messages = t.wait_messages(7, 100);
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(messages[i], std::to_string(i));
    EXPECT_EQ(t.capture().messages(8), std::vector<std::string>{"\"other\""});

    // Closing happens on the receiving side. The Channel object still exists, and its next send()
    // returns an error instead of losing the value silently.
    t.capture().close_channel(7);
    auto sent = ch.send(true);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "The page no longer listens on channel 7.");
}

TEST(AppPaths, FollowTheXdgVariablesAndFallBackToHome) {
    TestApp t(declining());
    const auto& p = t.app().paths();
    EXPECT_EQ(p.app_id, "com.velmoran.app.test");
    EXPECT_EQ(p.data_dir, t.root() / "data" / "com.velmoran.app.test");
    EXPECT_EQ(p.log_dir, t.root() / "state" / "com.velmoran.app.test" / "logs");
    EXPECT_EQ(p.runtime_dir, t.root() / "run");
    ASSERT_TRUE(p.resource_dir.has_value());

    // Unset or relative variables fall back to the folders under HOME.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    unsetenv("XDG_STATE_HOME");
    auto fallback = resolve_paths("com.velmoran.app");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->data_dir, t.root() / "home" / ".local" / "share" / "com.velmoran.app");
    EXPECT_EQ(fallback->log_dir, t.root() / "home" / ".local" / "state" / "com.velmoran.app" / "logs");
}

}  // namespace
}  // namespace velmoran::framework
