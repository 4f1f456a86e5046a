#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "framework/assets.h"
#include "framework/config.h"
#include "framework/gtk/child_views.h"
#include "framework/gtk/file_dialogs.h"
#include "framework/gtk/menu_host.h"
#include "framework/gtk/painting.h"
#include "framework/gtk/window_host.h"
#include "framework/runtime.h"
#include "json/reader.h"
#include "lib/deep_link.h"
#include "lib/drops.h"
#include "lib/identity.h"
#include "lib/setup.h"
#include "lib/shutdown.h"
#include "lib/single_instance.h"
#include "lib/startup.h"
#include "lib/startup_thread.h"
#include "lib/test_flavour.h"
#include "updates/app_update.h"

namespace velmoran::lib {

namespace {

namespace fs = std::filesystem;

// What the program knows before it touches anything: its identifier (with the flavour of this run)
// and the embedded frontend.
struct AppContext {
    std::string identifier;
    const framework::AssetTable* assets = nullptr;
};

AppContext build_context() {
    AppContext context;
    context.identifier = std::string(identifier_for_flavour(std::getenv("VELMORAN_FLAVOUR")));
    context.assets = &framework::frontend_assets();
    return context;
}

[[noreturn]] void building_failed(const std::string& message) {
    std::fprintf(stderr, "failed to build the application: %s\n", message.c_str());
    std::exit(kStartupFailedExit);
}

// For the window's smoke test only (the test flavour): with VELMORAN_TEST_REPORT set, every self-check the
// start page announces ("velmoran://bridge-checked") replaces that file, written aside and renamed so that a
// reader never sees half of it. Without the variable the app has no native listener at all.
std::function<void(std::string_view, std::string_view)> test_report_listener() {
    const char* target = std::getenv("VELMORAN_TEST_REPORT");
    if (!target || !*target) return {};
    return [report = fs::path(target)](std::string_view event, std::string_view payload) {
        if (event != "velmoran://bridge-checked") return;
        fs::path partial = report;
        partial += ".part";
        std::ofstream(partial, std::ios::trunc) << payload;
        std::error_code ec;
        fs::rename(partial, report, ec);
    };
}

// For the window tests' menu flow and the menu benchmark only (the test flavour): the page's event
// "velmoran://test-menu" with {"activate": id} activates that item as a click does, with {"report": true}
// writes what the window shows of its menus to the file VELMORAN_TEST_MENU_REPORT names, with
// {"directBar": true} times the page's bar built with direct GTK calls, and with {"echo": id} emits the id
// as the event "velmoran://bench-echo".
std::function<void(std::string_view, std::string_view)> test_menu_listener(
    framework::App* app, std::shared_ptr<framework::gtk::GtkMenuHost> menus) {
    const char* target = std::getenv("VELMORAN_TEST_MENU_REPORT");
    if (!target || !*target) return {};
    return [app, menus, report = std::string(target)](std::string_view event, std::string_view payload) {
        if (event != "velmoran://test-menu") return;
        auto value = json::parse(payload);
        if (!value || !value->is_object()) return;
        if (const json::Value* id = value->get("activate"); id && id->is_string())
            menus->activate_for_test(id->as_string());
        if (value->get("report")) menus->report_for_test(report);
        if (value->get("directBar")) menus->direct_bar_for_test(report);
        // The benchmark's reference: the same payload emitted as a plain event, from the main thread,
        // where clicks are relayed from.
        if (const json::Value* echo = value->get("echo"); echo && echo->is_string())
            menus->on_main_for_test(
                [app, id = echo->as_string()] { (void)app->emit("velmoran://bench-echo", id); });
    };
}

}  // namespace

int run(int argc, char** argv) {
    // Before the first thread: it sets the web processes' environment.
    framework::gtk::choose_painting();
    AppContext context;
    run_on_startup_thread([&context] { context = build_context(); });
    // A swap that was cut short leaves its folders in the bundle; only this start can remove them.
    if (auto bundle = app_update::bundle_path()) app_update::clean_update_folders(*bundle);
    APP_IDENTIFIER.set(context.identifier);

    auto paths = framework::resolve_paths(app_identifier());
    if (!paths) building_failed(paths.error().message);
    std::vector<std::string> own_args(argv, argv + argc);

    // Before GTK connects to the display: a second launch hands over and ends here, touching no file.
    auto claimed = claim_instance(paths->data_dir, paths->app_id, this_launch(argc, argv));
    if (!claimed) building_failed(claimed.error().message);
    if (std::holds_alternative<HandedOver>(*claimed)) return 0;
    std::unique_ptr<InstanceLock> lock = std::move(std::get<std::unique_ptr<InstanceLock>>(*claimed));

    framework::Runtime runtime;
    // A window test answers the file dialogs from a file it names; everyone else gets the system's.
    std::shared_ptr<framework::FileDialogs> dialogs = test_dialogs(paths->app_id);
    if (!dialogs) dialogs = std::make_shared<framework::GtkFileDialogs>();
    framework::App app(runtime, *paths,
                       framework::Hosts{framework::gtk::page_events(), framework::gtk::page_channels(),
                                        std::move(dialogs), framework::gtk::child_views()});
    setup_deep_links(app, own_args);
    auto menus = std::make_shared<framework::gtk::GtkMenuHost>();
    menus->attach_table(framework::install_menus(app, menus));
    // The app builds no menu of its own: the page builds them, and hears each click as "app-menu".
    app.on_menu_event(relay_menu_click);
    // A window test takes its updates from a fake release area, posing as a package install.
    auto updates = test_update_settings(paths->app_id);
    if (!updates) building_failed(updates.error().message);
    manage_update_states(app, std::move(*updates));
    set_focus_main_window(framework::gtk::present);
    // Second launches arrive on the listener's thread; the deep-link event and present() may be used
    // from there.
    if (auto listening = lock->listen([&app](SecondLaunch launch) { on_second_instance(app, launch); });
        !listening)
        building_failed(listening.error().message);

    SetupOptions setup_options;
    auto network = test_provider_network(paths->app_id);
    if (!network) building_failed(network.error().message);
    setup_options.provider_network = std::move(*network);

    framework::gtk::WindowOptions options;
    options.app_id = paths->app_id;
    options.automation = automation_requested(paths->app_id, own_args);
    options.setup = [&app, &setup_options]() -> Result<void> { return setup(app, setup_options); };
    options.on_new_page = [menus] { menus->page_replaced(); };
    options.on_drop = [&app](std::vector<std::string> dropped) {
        on_files_dropped(app, kMainWebview, std::move(dropped));
    };
    options.on_exit = [&app, &lock] {
        on_exit(app);
        lock->release();
    };
    // The new process looks for the lock at once; it must find it free.
    options.before_restart = [&lock] { lock->release(); };
    // The window tests' and the start-up benchmark's reports: the test flavour's alone.
    if (has_test_hooks(paths->app_id)) {
        auto reports = test_report_listener();
        auto menu_hook = test_menu_listener(&app, menus);
        options.on_event = [reports, menu_hook](std::string_view event, std::string_view payload) {
            if (reports) reports(event, payload);
            if (menu_hook) menu_hook(event, payload);
        };
        options.load_probe = true;
    }

    int code = framework::gtk::run(app, std::move(options));
    set_focus_main_window({});
    lock->release();
    runtime.stop();
    return code;
}

}  // namespace velmoran::lib
