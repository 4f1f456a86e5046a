// linux_update_download beside the tools a careful user would run by hand: the static mirror serves a
// package record, a SIZE-byte package (256 MiB by default) and its minisign signature over loopback TLS;
// ours fetches the record, streams the package to disk while hashing it, fetches the signature and
// checks it; the reference is `curl -o` of the package and of its signature, `sha256sum` and
// `minisign -Vm` on the same files. Prints both wall times, their ratio (target <= 1.1) and the peak
// resident memory of the download above the idle app (target < 16 MiB).
//
//   bench_update [SIZE]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "mirror_harness.h"
#include "support/peer.h"
#include "support/test_app.h"
#include "updates/app_update.h"
#include "updates/package.h"

namespace {

using namespace velmoran;
using namespace velmoran::bench;

constexpr std::string_view kHost = "updates.test";

void write_random_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

std::string sha256_of(const fs::path& path) {
    const std::string out = run("/usr/bin/sha256sum", {path.string()}, true);
    return out.substr(0, out.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
    program_name = "bench_update";
    const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (256ull << 20);
    const fs::path dir = fs::temp_directory_path() / ("velmoran-bench-update-" + std::to_string(::getpid()));
    // The record in the site's "latest" folder, the package in its release area beside it.
    const fs::path site = dir / "mirror" / "latest";
    const fs::path releases = dir / "mirror" / "releases";
    fs::create_directories(site);
    fs::create_directories(releases);
    fs::create_directories(dir / "tools");

    // The maker's key, the package, its signature and the record that names them.
    run("/usr/bin/minisign", {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    const fs::path package = releases / "app.deb";
    write_random_file(package, size);
    run("/usr/bin/minisign",
        {"-S", "-s", (dir / "key.sec").string(), "-m", package.string(), "-t", "velmoran bench"});
    const std::string base = fmt::format("https://{}/mirror", kHost);
    std::ofstream(site / "linux.json") << fmt::format(
        R"({{"version":"99.0.0","url":"{}/releases/app.deb","sha256":"{}"}})", base, sha256_of(package));

    const auto& certs = testing::test_certificates({std::string(kHost)});
    const Mirror mirror = start_mirror(dir / "mirror", certs);

    auto settings = std::make_shared<app_update::UpdaterSettings>();
    settings->plugin_settings = fmt::format(R"({{"updater":{{"pubkey":"{}","endpoints":["{}"]}}}})",
                                            base64::encode(read_text(dir / "key.pub")),
                                            base + "/latest/update-{{target}}-{{arch}}.json");
    settings->extra_ca_pem = certs.ca_pem;
    settings->pins = {{std::string(kHost), 0, "127.0.0.1", mirror.port}};
    settings->probes.executable = [] { return std::optional<fs::path>("/usr/bin/velmoran"); };
    settings->probes.dpkg_owns = [](const fs::path&) { return true; };
    settings->probes.rpm_owns = [](const fs::path&) { return false; };

    int answer = 0;
    {
        testing::TestApp::Options options;
        options.updater = settings;
        testing::TestApp app(std::move(options));
        const long idle = status_kib("VmRSS:");
        reset_peak();
        const auto start = Steady::now();
        const std::string reply = app.invoke("linux_update_download", R"({"onProgress":"__CHANNEL__:1"})");
        const double ours = seconds_between(start, Steady::now());
        const long peak = status_kib("VmHWM:");
        if (reply != "null") die("the download failed: " + reply);

        const fs::path got = dir / "tools" / "app.deb";
        // The same name, certificate and address as ours, on the mirror's port.
        const std::string connect_to = fmt::format("{}:443:127.0.0.1:{}", kHost, mirror.port);
        const auto tools_start = Steady::now();
        run("/usr/bin/curl", {"-sSf", "--cacert", certs.ca.string(), "--connect-to", connect_to, "-o",
                              got.string(), base + "/releases/app.deb"});
        run("/usr/bin/curl", {"-sSf", "--cacert", certs.ca.string(), "--connect-to", connect_to, "-o",
                              got.string() + ".minisig", base + "/releases/app.deb.minisig"});
        const std::string digest = sha256_of(got);
        run("/usr/bin/minisign", {"-Vm", got.string(), "-p", (dir / "key.pub").string(), "-q"});
        const double tools = seconds_between(tools_start, Steady::now());
        if (digest != sha256_of(package)) die("curl fetched other bytes");

        std::printf("%llu-byte package: linux_update_download %.3f s, curl + sha256sum + minisign %.3f s: "
                    "ratio %.2f (target <= 1.1)\n",
                    static_cast<unsigned long long>(size), ours, tools, ours / tools);
        std::printf("peak RSS above the idle app: %.1f MiB (target < 16)\n", static_cast<double>(peak - idle) / 1024);
        if (peak - idle >= 16 * 1024) answer = 1;
    }
    fs::remove_all(dir);
    return answer;
}
