// The notification plugin's commands on the headless host, its one worker thread, and libnotify against
// a fake notification service of our own on a private session bus.
#include "framework/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/gtk/libnotify.h"
#include "framework/headless.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmoran::framework {
namespace {

using namespace std::chrono_literals;

struct Shown {
    std::string title;
    std::string body;
    std::thread::id thread;
};

// Records what it is asked to show; while `hold` is set it hangs as a stuck service would.
class RecordingNotifier final : public Notifier {
public:
    Result<void> show(const std::string& title, const std::string& body) override {
        std::unique_lock lock(mutex);
        shown.push_back({title, body, std::this_thread::get_id()});
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        ++returned;
        changed.notify_all();
        if (fail_next) {
            fail_next = false;
            return fail("no notification service");
        }
        return {};
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return shown.size() >= n; });
    }
    bool wait_returned(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return returned >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Shown> shown;
    bool hold = false;
    bool fail_next = false;
    int returned = 0;
};

class Host {
public:
    Host() : host_(options()) {}
    App& app() { return host_.app(); }
    Reply call(std::string_view name, std::string_view payload = "{}") {
        return host_.call(std::string(name), Payload::json_text(std::string(payload))).get();
    }

private:
    static HeadlessHost::Options options() {
        HeadlessHost::Options o;
        o.paths.app_id = "com.velmoran.app.test";
        o.paths.home = "/nonexistent";
        return o;
    }
    HeadlessHost host_;
};

TEST(Notifications, NeedNoPermissionAndShowOnOneWorkerThread) {
    Host host;
    auto notifier = std::make_shared<RecordingNotifier>();
    install_notifications(host.app(), notifier);
    EXPECT_EQ(host.call("plugin:notification|is_permission_granted").text, "true");
    EXPECT_EQ(host.call("plugin:notification|request_permission").text, "\"granted\"");

    // A failure of the service is let go: the next notification still goes.
    notifier->fail_next = true;
    EXPECT_EQ(host.call("plugin:notification|notify",
                        R"({"options":{"title":"Velmoran 0.4.0 is ready","body":"Restart."}})")
                  .text,
              "null");
    EXPECT_EQ(host.call("plugin:notification|notify", R"({"options":{"title":"Second"}})").text, "null");
    ASSERT_TRUE(notifier->wait_for(2));
    std::lock_guard lock(notifier->mutex);
    EXPECT_EQ(notifier->shown[0].title, "Velmoran 0.4.0 is ready");
    EXPECT_EQ(notifier->shown[0].body, "Restart.");
    EXPECT_EQ(notifier->shown[1].title, "Second");
    EXPECT_EQ(notifier->shown[1].body, "");
    EXPECT_EQ(notifier->shown[0].thread, notifier->shown[1].thread);
    EXPECT_NE(notifier->shown[0].thread, std::this_thread::get_id());
}

TEST(Notifications, RefuseCallsWithoutATitle) {
    Host host;
    install_notifications(host.app(), std::make_shared<RecordingNotifier>());
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"{}", "invalid args `options` for command `notify`: command notify missing required key options"},
        {R"({"options":"hi"})",
         "invalid args `options` for command `notify`: invalid type: expected an object"},
        {R"({"options":{"body":"b"}})",
         "invalid args `options` for command `notify`: `title` must be a string"},
        {R"({"options":{"title":"t","body":3}})",
         "invalid args `options` for command `notify`: `body` must be a string"},
    };
    for (const auto& c : cases) {
        Reply r = host.call("plugin:notification|notify", c.payload);
        EXPECT_EQ(r.kind, Reply::Kind::Error) << c.payload;
        EXPECT_EQ(r.text, c.error) << c.payload;
    }
}

// A service that hangs holds the worker only: calls keep answering at once, the waiting ones are capped,
// and the app can still go away.
TEST(Notifications, AHungServiceHoldsOnlyTheWorker) {
    auto notifier = std::make_shared<RecordingNotifier>();
    notifier->hold = true;
    {
        Host host;
        install_notifications(host.app(), notifier);
        EXPECT_EQ(host.call("plugin:notification|notify", R"({"options":{"title":"first"}})").text, "null");
        ASSERT_TRUE(notifier->wait_for(1));
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(host.call("plugin:notification|notify", R"({"options":{"title":"more"}})").text,
                      "null");
    }
    notifier->release();
    ASSERT_TRUE(notifier->wait_returned(1));
    std::lock_guard lock(notifier->mutex);
    // The app went away while the first one hung: the waiting ones were dropped with it.
    EXPECT_EQ(notifier->shown.size(), 1u);
}

TEST(Notifications, QueueDropsTheOldestBeyondItsLimit) {
    auto notifier = std::make_shared<RecordingNotifier>();
    notifier->hold = true;
    auto queue = std::make_unique<NotificationQueue>(notifier);
    queue->post("first", "");
    ASSERT_TRUE(notifier->wait_for(1));
    for (std::size_t i = 0; i < NotificationQueue::kMaxWaiting + 5; ++i)
        queue->post(std::to_string(i), "");
    notifier->release();
    ASSERT_TRUE(notifier->wait_for(1 + NotificationQueue::kMaxWaiting));
    queue.reset();
    std::lock_guard lock(notifier->mutex);
    ASSERT_EQ(notifier->shown.size(), 1 + NotificationQueue::kMaxWaiting);
    EXPECT_EQ(notifier->shown[1].title, "5");
    EXPECT_EQ(notifier->shown.back().title, std::to_string(NotificationQueue::kMaxWaiting + 4));
}

// Without a notification service on the bus, showing fails (and the queue lets the failure go).
TEST(Libnotify, FailsWithoutAService) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    {
        gtk::LibnotifyNotifier notifier("Velmoran");
        EXPECT_FALSE(notifier.show("title", "body"));
    }
    notify_uninit();
    g_test_dbus_stop(bus);
    g_object_unref(bus);
}

// The window tests' notification service (tests/window/notify_fake.c) on a private session bus.
TEST(Libnotify, ShowsTitleAndBodyThroughTheSessionService) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    testing::TempDir dir;
    const std::string out = (dir.path() / "notifications").string();
    GError* error = nullptr;
    GSubprocess* service =
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, VELMORAN_NOTIFY_FAKE, out.c_str(), nullptr);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(service));
    gchar* first = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    EXPECT_STREQ(first, "ready");
    g_free(first);

    {
        gtk::LibnotifyNotifier notifier("Velmoran");
        auto shown = notifier.show("Velmoran 0.4.0 is ready",
                                   "Restart the app to update. Your chats and models stay as they are.");
        EXPECT_TRUE(shown) << shown.error().message;
    }
    // The service has written the line before it answered the call.
    EXPECT_EQ(
        test::read_file(out),
        "Velmoran 0.4.0 is ready\tRestart the app to update. Your chats and models stay as they are.\n");

    g_subprocess_force_exit(service);
    g_subprocess_wait(service, nullptr, nullptr);
    g_object_unref(lines);
    g_object_unref(service);
    // libnotify keeps its connection for the process; the bus goes without waiting for it.
    notify_uninit();
    g_test_dbus_stop(bus);
    g_object_unref(bus);
}

}  // namespace
}  // namespace velmoran::framework
