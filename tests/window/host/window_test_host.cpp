/*
 * Runs a test body against a real GTK window and gives it helpers to call from its own thread.
 * run_on_window builds the runtime and the app, publishes the app through g_app and keeps the
 * calling thread in the GTK loop, while a second thread runs the body. GTK work crosses back to
 * the loop through on_main_sync, and app events reach a test through the listener guarded by
 * g_event_mutex. window_app() is valid only while run_on_window is between setting and clearing
 * g_app.
 */
#include "window_test_host.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/dialogs.h"
#include "framework/gtk/child_views.h"
#include "framework/gtk/main_thread.h"
#include "framework/gtk/window_host.h"
#include "framework/gtk/window_parts.h"
#include "framework/runtime.h"
#include "lib/setup.h"

namespace velmoran::testing {

namespace {
framework::App* g_app = nullptr;

std::mutex g_event_mutex;
std::function<void(std::string_view, std::string_view)> g_event_listener;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

framework::App& window_app() {
    return *g_app;
}

void on_main_sync(std::function<void()> fn) {
    std::promise<void> done;
    // Capturing locals by reference works because this function does not return until set_value
    // has been called on the main thread.
    framework::gtk::on_main([&fn, &done] {
        fn();
        done.set_value();
    });
    done.get_future().get();
}

int toplevels() {
    int count = 0;
    on_main_sync([&count] {
        GList* all = gtk_window_list_toplevels();
        count = static_cast<int>(g_list_length(all));
        g_list_free(all);
    });
    return count;
}

void on_window_event(std::function<void(std::string_view, std::string_view)> listener) {
    std::lock_guard lock(g_event_mutex);
    g_event_listener = std::move(listener);
}

std::string fixture_url(std::string_view path) {
    return env("VELMORAN_FIXTURES_URL") + std::string(path);
}

std::string fixture_requests() {
    std::ifstream in(env("VELMORAN_FIXTURES_LOG"));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string scratch_folder(std::string_view name) {
    auto folder = window_app().paths().data_dir / "scratch" / std::string(name);
    std::filesystem::create_directories(folder);
    return folder.string();
}

void Lines::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

std::vector<std::string> Lines::all() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool Lines::wait_for(std::string_view line, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so a line pushed before this call counts at
    // once.
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    });
}

}  // namespace velmoran::testing

namespace velmoran::testing {

int run_on_window(const std::function<int()>& body) {
    auto paths = framework::resolve_paths(lib::kTestAppIdentifier);
    if (!paths) {
        std::fprintf(stderr, "%s\n", paths.error().message.c_str());
        return 1;
    }
    framework::Runtime runtime;
    framework::App app(
        runtime, *paths,
        framework::Hosts{framework::gtk::page_events(), framework::gtk::page_channels(),
                         std::make_shared<framework::ScriptedDialogs>(), framework::gtk::child_views()});
    g_app = &app;
    lib::SetupOptions setup_options;
    setup_options.headless_tool = true;

    int outcome = 1;
    std::thread thread;
    framework::gtk::WindowOptions options;
    options.app_id = paths->app_id;
    // The listener runs with g_event_mutex held, so it must not call on_window_event itself; once
    // on_window_event returns, the old listener is no longer running.
    options.on_event = [](std::string_view event, std::string_view payload) {
        std::lock_guard lock(g_event_mutex);
        if (g_event_listener) g_event_listener(event, payload);
    };
    options.setup = [&]() -> Result<void> {
        // If setup fails, TRY returns before the thread exists; that is why the join below asks
        // joinable() first.
        TRY(lib::setup(app, setup_options));
        thread = std::thread([&outcome, &body] {
            outcome = body();
            framework::gtk::on_main([] { framework::gtk::quit(); });
        });
        return {};
    };
    int window = framework::gtk::run(app, std::move(options));
    // The join comes before outcome is read and before the runtime stops, since the body uses
    // both.
    if (thread.joinable()) thread.join();
    runtime.stop();
    g_app = nullptr;
    // A nonzero window result wins: window 0 with body 1 gives 1, window 2 with body 0 gives 2.
    return window != 0 ? window : outcome;
}

}  // namespace velmoran::testing
