// A window entry for the smoke test: the framework alone (no app commands) on window "main", with the
// test flavour's folders. It writes the start page's "velmoran://bridge-checked" report to the file
// named by VELMORAN_TEST_REPORT.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/dialogs.h"
#include "framework/gtk/window_host.h"
#include "framework/runtime.h"

int main() {
    using namespace velmoran::framework;
    auto paths = resolve_paths(VELMORAN_APP_ID ".test");
    if (!paths) {
        std::fprintf(stderr, "%s\n", paths.error().message.c_str());
        return 1;
    }
    Runtime runtime;
    App app(runtime, *paths,
            Hosts{gtk::page_events(), gtk::page_channels(), std::make_shared<ScriptedDialogs>()});
    gtk::WindowOptions options;
    options.app_id = paths->app_id;
    options.setup = [&]() -> velmoran::Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(paths->data_dir, ec);
        if (ec) return velmoran::fail("cannot create {}: {}", paths->data_dir.string(), ec.message());
        return {};
    };
    const char* report = std::getenv("VELMORAN_TEST_REPORT");
    options.on_event = [report = std::string(report ? report : "")](std::string_view event,
                                                                    std::string_view payload) {
        if (report.empty() || event != "velmoran://bridge-checked") return;
        std::string partial = report + ".part";
        std::ofstream(partial, std::ios::trunc) << payload;
        std::filesystem::rename(partial, report);
    };
    int code = gtk::run(app, std::move(options));
    runtime.stop();
    return code;
}
