// velmoran-cli: runs the core headless on the data folders the XDG variables select and invokes commands.
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "framework/app.h"
#include "framework/headless.h"
#include "lib/setup.h"
#include "lib/single_instance.h"

int main(int argc, char** argv) {
    using namespace velmoran;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cerr << cli::usage();
        return args.empty() ? cli::kExitUsage : 0;
    }
    // Reading a document touches no data folder, so it neither needs one nor waits for the app's lock.
    if (args[0] == "read")
        return cli::read_document(std::span(args).subspan(1), {std::cin, std::cout, std::cerr});
    auto paths = framework::resolve_paths(lib::kBuiltinAppIdentifier);
    if (!paths) {
        std::cerr << "velmoran-cli: " << paths.error().message << "\n";
        return cli::kExitRejected;
    }
    // Held until the tool ends, so the app can't start on the same data folder meanwhile either.
    auto lock = lib::lock_instance(paths->app_id);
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
    lib::SetupOptions options;
    options.headless_tool = true;
    if (auto setup = lib::setup(host.app(), options); !setup) {
        std::cerr << "velmoran-cli: start-up failed: " << setup.error().message << "\n";
        return cli::kExitRejected;
    }
    return cli::run(args, host, {std::cin, std::cout, std::cerr});
}
