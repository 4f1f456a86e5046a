// window_test_host.h: GoogleTest on the real window. The program opens window "main" with the whole
// core (gtk::run and lib's setup, as the app does); the tests run on a thread of their own, started once
// the window is up, and call the window's hosts and the command table from there. The window closes
// when they end. Started by tests/window/xvfb_host.sh, which serves the fixtures.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace velmoran::testing {

framework::App& window_app();

// Opens window "main" with the whole core and runs `body` on a thread of its own once the window is up;
// the window closes when it returns. Gives the body's outcome (or the window's failure).
int run_on_window(const std::function<int()>& body);

namespace detail {
// A future needs a value it can make empty; the handles of the webviews have none.
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on the app's runtime and waits for its end (the test thread only).
template <class T>
T await(boost::asio::awaitable<T> task) {
    return std::move(*boost::asio::co_spawn(window_app().runtime().executor(), detail::held(std::move(task)),
                                            boost::asio::use_future)
                          .get());
}

// Runs `fn` on the window's main thread and waits for it (the test thread only).
void on_main_sync(std::function<void()> fn);

// How many toplevel windows GTK has, shown or not (the test thread only).
int toplevels();

// The address of a fixture of tests/window/host/fixtures on the fixtures' server.
std::string fixture_url(std::string_view path);
// Every request line the fixtures' server has logged so far.
std::string fixture_requests();

// A scratch folder for this run, under the test's XDG data folder.
std::string scratch_folder(std::string_view name);

// Hears every event the app emits to the main page (any thread; one listener, none to stop).
void on_window_event(std::function<void(std::string_view event, std::string_view payload_json)> listener);

// Lines pushed from any thread, waited for by the test.
class Lines {
public:
    void push(std::string line);
    std::vector<std::string> all() const;
    // Waits (at most `limit`) until a line equal to `line` is there.
    bool wait_for(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace velmoran::testing
