// support.h: the image engine tests' app: the test app with a catalogue and mirror of the tests' own,
// and the fake sd-server put into a backend folder.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/test_app.h"

namespace velmoran::imagegen::test {

namespace fs = std::filesystem;
using velmoran::testing::TestApp;

inline const fs::path kFixtures = VELMORAN_ENGINE_FIXTURES;
inline constexpr std::string_view kTag = "master-945-a1ded76";
inline constexpr std::string_view kCpu = "sd-master-a1ded76-bin-linux-cpu-x64.zip";
inline constexpr std::string_view kVulkan = "sd-master-a1ded76-bin-linux-vulkan-x64.zip";
inline constexpr std::string_view kCuda = "sd-master-a1ded76-bin-linux-cuda12-x64.zip";
inline constexpr std::string_view kCudaRuntime = "cudart-sd-bin-linux-cu12-x64.zip";
inline constexpr std::string_view kNoServer = "sd-noserver-x64.zip";

inline std::string archive_bytes(std::string_view name) {
    return runtime::test::read_file(kFixtures / "mirror" / std::string(kTag) / std::string(name));
}

inline bool is_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

struct AppSettings {
    std::string mirror_base = "http://127.0.0.1:9/mirror";  // nothing listens on the discard port
    std::string ca_pem;
    std::vector<http::HostPin> pins;
    // The catalogue's table; the fixtures' one when empty.
    std::string catalogue;
    runtime::Limits limits{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)};
    ServerWaits waits{std::chrono::milliseconds(20), std::chrono::seconds(2), std::chrono::seconds(20)};
    // The app's clock; the system's when empty.
    std::shared_ptr<framework::Clock> clock;
    // How long a job's look at a server that stopped answering waits for its end.
    runtime::Options::ServerWaits runtime_waits;
};

inline std::unique_ptr<TestApp> make_app(const AppSettings& settings = {}) {
    auto catalogue = runtime::Catalogue::parse(settings.catalogue.empty()
                                                   ? runtime::test::read_file(kFixtures / "catalogue.tsv")
                                                   : settings.catalogue);
    if (!catalogue) throw std::runtime_error(catalogue.error().message);
    auto options = std::make_shared<runtime::Options>();
    options->catalogue = std::move(*catalogue);
    options->mirror_base = settings.mirror_base;
    options->extra_ca_pem = settings.ca_pem;
    options->pins = settings.pins;
    options->limits = settings.limits;
    options->server_waits = settings.runtime_waits;
    TestApp::Options app_options;
    app_options.setup.runtime = std::move(options);
    app_options.setup.image_server_waits = settings.waits;
    app_options.clock = settings.clock;
    return std::make_unique<TestApp>(std::move(app_options));
}

// The fixtures' catalogue without the mirror row of `name`.
inline std::string catalogue_without(std::string_view name) {
    std::string text = runtime::test::read_file(kFixtures / "catalogue.tsv");
    const std::string row = fmt::format("mirror {} {} ", kTag, name);
    const auto at = text.find(row);
    if (at == std::string::npos) throw std::runtime_error("no row for " + std::string(name));
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

inline fs::path backend_dir(TestApp& app, std::string_view backend) {
    return app.app().paths().data_dir / "runtime" / "sd-master-945-a1ded76" / std::string(backend);
}

// Puts the fake server and its library into a backend folder with the ready marker.
inline void install_fake(TestApp& app, std::string_view backend, bool with_library = true) {
    const fs::path dir = backend_dir(app, backend);
    fs::create_directories(dir / "bin");
    fs::copy_file(VELMORAN_FAKE_SD_SERVER, dir / "bin" / "sd-server");
    if (with_library)
        fs::copy_file(VELMORAN_FAKE_ENGINE_LIB, dir / "bin" / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
    runtime::test::write_file(dir / "ready-signed", "");
}

}  // namespace velmoran::imagegen::test
