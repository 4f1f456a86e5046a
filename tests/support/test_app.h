// test_app.h: the whole core on the headless host, inside temporary HOME and XDG folders, called by
// command name and payload exactly as the frontend calls it.
#pragma once
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/call.h"
#include "framework/clock.h"
#include "framework/headless.h"
#include "lib/setup.h"
#include "updates/app_update.h"

namespace velmoran::testing {

// Long enough for any reply on a loaded machine; only a hung call ever reaches it.
inline constexpr auto kWaitLimit = std::chrono::seconds(30);

class TestApp {
public:
    struct Options {
        // The command handler; empty: the product's lib::setup, with lib::dispatch_command.
        framework::CommandHandler handler;
        std::shared_ptr<framework::Clock> clock;
        unsigned workers = 0;
        // Passed to lib::setup (the test flavour's settings, such as the runtime's mirror).
        lib::SetupOptions setup;
        // Where updates come from; empty: the built-in settings, with a copy that is no package.
        std::shared_ptr<app_update::UpdaterSettings> updater;
        // The folder that holds the app's home, data and other folders; empty: a new temporary one,
        // removed at the end. A given one is kept, so several processes can share one store, as runs
        // of the program on one machine do.
        std::filesystem::path root;
    };
    TestApp();
    explicit TestApp(Options options);
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    framework::App& app() { return host_->app(); }
    framework::HeadlessHost& host() { return *host_; }
    framework::Capture& capture() { return host_->capture(); }
    framework::ScriptedDialogs& dialogs() { return host_->dialogs(); }
    const std::filesystem::path& root() const { return root_; }

    // Sends a call and waits for its reply (a reply that never comes gives an error reply saying so).
    framework::Reply call(std::string_view name, framework::Payload payload, framework::Headers headers = {});
    // Sends a call without waiting.
    std::future<framework::Reply> start(std::string_view name, framework::Payload payload,
                                        framework::Headers headers = {});

    // The reply's JSON text; a rejection gives "rejected: " and its text, so a comparison shows it.
    std::string invoke(std::string_view name, std::string_view payload_json = "{}");
    // The rejection text; a resolved call gives "resolved: " and its JSON.
    std::string invoke_error(std::string_view name, std::string_view payload_json = "{}");

    // The events and channel messages captured so far, after waiting for at least `count` of them.
    std::vector<framework::CapturedEvent> wait_events(std::size_t count);
    std::vector<std::string> wait_messages(std::uint32_t channel, std::size_t count);

private:
    std::filesystem::path root_;
    bool keep_root_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<framework::HeadlessHost> host_;
};

// The reply as one line for comparisons: the JSON text, "rejected: <text>" or "bytes: <n>".
std::string describe(const framework::Reply& reply);

}  // namespace velmoran::testing
