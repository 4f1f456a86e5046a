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

// The desktop's notification service, as far as libnotify asks it, on a private session bus.
constexpr const char* kServiceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct FakeService {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> notified;
    std::string app_name;
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<FakeService*>(data);
    const std::string name = method;
    if (name == "GetServerInformation")
        return g_dbus_method_invocation_return_value(invocation,
                                                     g_variant_new("(ssss)", "fake", "velmoran", "1", "1.2"));
    if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    }
    if (name == "Notify") {
        const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        {
            std::lock_guard lock(service->mutex);
            service->app_name = app;
            service->notified.emplace_back(summary, body);
        }
        service->changed.notify_all();
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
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

TEST(Libnotify, ShowsTitleAndBodyThroughTheSessionService) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    FakeService service;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::promise<void> owned;
    std::thread serving([&] {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(connection, nullptr) << (error ? error->message : "");
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
        GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0],
                                          &vtable, &service, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        owned.set_value();
        g_main_loop_run(loop);
        g_dbus_node_info_unref(info);
        g_object_unref(connection);
        g_main_context_pop_thread_default(context);
    });
    owned.get_future().wait();

    {
        gtk::LibnotifyNotifier notifier("Velmoran");
        auto shown = notifier.show("Velmoran 0.4.0 is ready",
                                   "Restart the app to update. Your chats and models stay as they are.");
        EXPECT_TRUE(shown) << shown.error().message;
        std::unique_lock lock(service.mutex);
        ASSERT_TRUE(service.changed.wait_for(lock, 10s, [&] { return !service.notified.empty(); }));
        EXPECT_EQ(service.app_name, "Velmoran");
        EXPECT_EQ(service.notified[0].first, "Velmoran 0.4.0 is ready");
        EXPECT_EQ(service.notified[0].second,
                  "Restart the app to update. Your chats and models stay as they are.");
    }

    g_main_loop_quit(loop);
    serving.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    // libnotify keeps its connection for the process; the bus goes without waiting for it.
    notify_uninit();
    g_test_dbus_stop(bus);
    g_object_unref(bus);
}

}  // namespace
}  // namespace velmoran::framework
