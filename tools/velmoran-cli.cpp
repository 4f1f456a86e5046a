// velmoran-cli: runs the core headless on the data folders the XDG variables select and invokes commands.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli.h"
#include "framework/app.h"
#include "commands/table.h"
#include "framework/headless.h"
#include "lib/identity.h"
#include "lib/setup.h"
#include "lib/shutdown.h"
#include "lib/single_instance.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
    using namespace velmoran;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << cli::usage();
        return cli::kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << cli::help(lib::command_table());
        return 0;
    }
    std::optional<std::string> flavour;
    if (args[0] == "--flavour" || args[0].starts_with("--flavour=")) {
        const bool joined = args[0] != "--flavour";
        if (!joined && args.size() < 2) {
            std::cerr << "velmoran-cli: --flavour needs a value\n" << cli::usage();
            return cli::kExitUsage;
        }
        flavour = joined ? args[0].substr(std::strlen("--flavour=")) : args[1];
        args.erase(args.begin(), args.begin() + (joined ? 1 : 2));
    }
    auto identifier = cli::flavour_identifier(flavour ? &*flavour : nullptr, std::getenv("VELMORAN_FLAVOUR"));
    if (!identifier) {
        std::cerr << "velmoran-cli: " << identifier.error().message << "\n" << cli::usage();
        return cli::kExitUsage;
    }
    if (args.empty()) {
        std::cerr << cli::usage();
        return cli::kExitUsage;
    }
    // Reading a document touches no data folder, so it neither needs one nor waits for the app's lock.
    if (args[0] == "read")
        return cli::read_document(std::span(args).subspan(1), {std::cin, std::cout, std::cerr});
    // The rest of the core (the credential store's service names among them) reads the same identifier.
    lib::APP_IDENTIFIER.set(std::string(*identifier));
    auto paths = framework::resolve_paths(lib::app_identifier());
    if (!paths) {
        std::cerr << "velmoran-cli: " << paths.error().message << "\n";
        return cli::kExitRejected;
    }
    // Held until the tool ends, so the app can't start on the same data folder meanwhile either.
    auto lock = lib::lock_instance(paths->data_dir, paths->app_id);
    if (!lock) {
        std::cerr << "velmoran-cli: " << lock.error().message << "\n";
        return cli::kExitRejected;
    }
    if (!*lock) {
        std::cerr << "velmoran-cli: Velmoran is running on " << paths->data_dir.string()
                  << "; close it first, the tool and the app must not share a data folder.\n";
        return cli::kExitRejected;
    }
    framework::HeadlessHost host({*paths, {}});
    lib::manage_update_states(host.app());
    lib::SetupOptions options;
    options.headless_tool = true;
    if (auto setup = lib::setup(host.app(), options); !setup) {
        std::cerr << "velmoran-cli: start-up failed: " << setup.error().message << "\n";
        return cli::kExitRejected;
    }
    const int code = cli::run(args, host, {std::cin, std::cout, std::cerr, STDOUT_FILENO});
    // The app's exit: the stop steps, the crash file's deletion among them, so that a panic the run
    // survived is not offered as a crash next time.
    lib::on_exit(host.app());
    return code;
}
