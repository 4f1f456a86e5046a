// state.h: the managed state `connectors`: what connector management keeps only in memory. Each of
// its locks guards one field and is held for one lookup, insertion, removal or swap, never two at a
// time and never across a wait for the network, a program or the credential store. Whatever a swap
// takes out (a task to abort, a client whose program must end) is let go after the lock is released.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "connectors/github.h"
#include "connectors/records.h"
#include "framework/runtime.h"
#include "http/client.h"
#include "mcp/mcp.h"

namespace velmoran::connectors {

// A value behind a plain mutex. An operation that throws leaves the value as the last whole change
// made it (every change is one assignment or one map operation), so there is no poisoned state.
template <class T>
class Locked {
public:
    // Runs f(T&) under the lock and gives its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    // Puts `next` in place and gives what was there.
    T exchange(T next) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(next));
    }

private:
    std::mutex mutex_;
    T value_{};
};

// What a successful custom probe or custom sign-in leaves for the add that follows it.
struct CustomProbe {
    std::optional<Tokens> tokens;
    std::string url;  // the normalised address, as the probe answered it
    std::vector<mcp::McpTool> tools;
};

// The server a successful local probe started, kept running for the add that follows it.
struct LocalProbe {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::shared_ptr<mcp_stdio::StdioServer> client;
    std::vector<mcp::McpTool> tools;
};

// What a finished browser sign-in does around it: brings the main window forward, and names the app's
// link scheme on the browser's result page. The shell sets both at start-up.
struct WindowHooks {
    std::function<void()> focus_main_window;
    std::string app_short_name = "velmoran";
};

// Where connector traffic goes in the window tests: host names pinned to local fakes, and the fakes'
// CA. Empty in every other run.
struct TestNetwork {
    std::vector<http::HostPin> pins;
    std::string extra_ca_pem;
};

class Connectors {
public:
    explicit Connectors(GitHubSettings github = builtin_github()) : github_(std::move(github)) {}
    Connectors(const Connectors&) = delete;
    Connectors& operator=(const Connectors&) = delete;

    // The running browser sign-in (GitHub's or a custom connector's); at most one.
    Locked<std::optional<framework::TaskHandle>> pending_sign_in;
    Locked<std::optional<LocalProbe>> local_probe;
    // One open MCP client per connection, by session_key.
    Locked<std::unordered_map<std::string, mcp::Server>> sessions;
    // The tool list last fetched per connection, by session_key.
    Locked<std::unordered_map<std::string, std::vector<mcp::McpTool>>> tool_lists;
    // Held across a token step, so that two requests never renew one sign-in at once.
    AsyncMutex refresh_lock;
    Locked<std::optional<CustomProbe>> custom_probe;

    const GitHubSettings& github() const { return github_; }
    const WindowHooks& window() const { return window_; }
    const TestNetwork& network() const { return network_; }
    // Set once at start-up, before any command runs (the test flavour's pinned network).
    void use_network(TestNetwork network) { network_ = std::move(network); }
    // Set once at start-up, before any command runs.
    void set_window(WindowHooks hooks) { window_ = std::move(hooks); }
    // Where local programs are looked up (none: this process's PATH) and how long they may take.
    const std::optional<std::string>& search_path() const { return search_path_; }
    const mcp_stdio::Limits& local_limits() const { return local_limits_; }

    // Tests put their fakes in place of GitHub's services and of the programs on PATH; before any use.
    void use_for_tests(GitHubSettings github, std::optional<std::string> search_path,
                       mcp_stdio::Limits limits = {}) {
        github_ = std::move(github);
        search_path_ = std::move(search_path);
        local_limits_ = limits;
    }

private:
    GitHubSettings github_;
    WindowHooks window_;
    TestNetwork network_;
    std::optional<std::string> search_path_;
    mcp_stdio::Limits local_limits_;
};

// "{id}:{account}", the key of a connection in both caches.
std::string session_key(std::string_view id, std::string_view account);

// Puts `task` (or nothing) in the sign-in slot and aborts the task that was there, if any; a task
// that has ended is not disturbed.
void set_pending_sign_in(Connectors& connectors, std::optional<framework::TaskHandle> task);

// Drops the connection's tool list, then its client. A call still using the client finishes with it.
void forget_session(Connectors& connectors, std::string_view id, std::string_view account);

}  // namespace velmoran::connectors
