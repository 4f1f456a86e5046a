// headless.h: the application without a window. Events and channel messages are kept in memory (and
// may be watched as they arrive), dialogs are scripted, and calls enter through the same IPC thread
// as the window's. Tests and velmoran-cli run the whole core on it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/call.h"
#include "framework/channel.h"
#include "framework/dialogs.h"
#include "framework/events.h"
#include "framework/menus.h"
#include "framework/runtime.h"

namespace velmoran::framework {

struct CapturedEvent {
    std::string name;
    std::string payload;  // JSON text
    bool operator==(const CapturedEvent&) const = default;
};

struct ChannelMessage {
    std::uint32_t channel;
    std::string message;        // JSON text
    bool checked_utf8 = false;  // sent as known to be valid UTF-8
    bool operator==(const ChannelMessage&) const = default;
};

// Keeps every event and channel message in arrival order; thread-safe, and tests can wait on it.
class Capture final : public EventSink, public ChannelSink {
public:
    Result<void> emit(std::string_view event, std::string payload_json) override;
    Result<void> deliver(std::uint32_t channel, std::string message_json) override;
    Result<void> deliver_checked(std::uint32_t channel, std::string message_json) override;

    // Called under the capture's lock for each event or message as it arrives, so what it prints keeps
    // the arrival order.
    using Watcher = std::function<void(const CapturedEvent*, const ChannelMessage*)>;
    // With `keep` false nothing is kept once the watcher has seen it: a tool that only prints a long
    // stream must not hold all of it in memory.
    void watch(Watcher watcher, bool keep = true);

    // Deliveries to this channel fail from now on, as when the page dropped its callback.
    void close_channel(std::uint32_t channel);

    std::vector<CapturedEvent> events() const;
    std::vector<std::string> messages(std::uint32_t channel) const;
    bool wait_events(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_messages(std::uint32_t channel, std::size_t count, std::chrono::milliseconds limit) const;

private:
    Result<void> record(ChannelMessage message);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CapturedEvent> events_;
    std::vector<ChannelMessage> messages_;
    std::vector<std::uint32_t> closed_;
    Watcher watcher_;
    bool keep_ = true;
};

class HeadlessHost {
public:
    struct Options {
        Paths paths;
        Runtime::Options runtime;
    };
    explicit HeadlessHost(Options options);
    ~HeadlessHost();

    App& app() { return *app_; }
    Runtime& runtime() { return runtime_; }
    Capture& capture() { return *capture_; }
    ScriptedDialogs& dialogs() { return *dialogs_; }
    // The menus the page would show: recorded, and clicked by tests.
    RecordingMenuHost& menus() { return *menus_; }
    MenuTable& menu_table() { return *menu_table_; }

    // Submits a call as the page bridge does; the future settles with its one reply.
    std::future<Reply> call(std::string name, Payload payload, Headers headers = {});
    // Submits a call whose reply goes to `done` (on whichever thread replies).
    void call(std::string name, Payload payload, Headers headers, std::function<void(Reply)> done);

    // Stops the runtime; calls still queued or running are answered with the dropped-reply rejection.
    void stop() { runtime_.stop(); }

private:
    Runtime runtime_;
    std::shared_ptr<Capture> capture_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<App> app_;
    std::shared_ptr<RecordingMenuHost> menus_;
    std::shared_ptr<MenuTable> menu_table_;
};

}  // namespace velmoran::framework
