// update_fixture.h: a signing key made by minisign, an HTTPS update server with a package record, a
// package and its signature, and a test app that takes its updates from there posing as a given kind
// of copy.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/files.h"
#include "support/peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "updates/app_update.h"

namespace velmoran::testing {

using test::read_file;
using test::split;
using test::write_file;

// A minisign key pair without a password, in a folder of its own.
class SigningKey {
public:
    SigningKey() {
        run("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec") +
            " >/dev/null 2>&1");
    }
    // The updater's setting: the public key file in Base64.
    std::string setting() const { return base64::encode(read_file(dir_ / "key.pub")); }
    // The signature file of `bytes`, prehashed unless `legacy`.
    std::string sign(const std::string& bytes, bool legacy = false) const {
        const auto file = dir_ / "payload";
        write_file(file, bytes);
        std::filesystem::remove(dir_ / "payload.minisig");
        run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(dir_ / "key.sec") + " -m " +
            quoted(file) + " -t 'velmoran test' >/dev/null 2>&1");
        return read_file(dir_ / "payload.minisig");
    }

private:
    static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
    static void run(const std::string& line) {
        if (std::system(line.c_str()) != 0) throw std::runtime_error("minisign failed: " + line);
    }
    TempDir dir_;
};

inline const SigningKey& maker_key() {
    static const SigningKey key;
    return key;
}

inline std::string b64(std::string_view bytes) {
    return base64::encode(bytes);
}

// One route of the peer's script answering `body` with status 200.
inline std::string route(std::string_view path, std::string_view body, int status = 200) {
    return fmt::format(R"({{"method":"GET","path":"{}","answers":[{{"status":{},"body_b64":"{}"}}]}})", path,
                       status, b64(body));
}

inline std::string script(const std::vector<std::string>& routes) {
    std::string joined;
    for (const auto& r : routes)
        joined += (joined.empty() ? "" : ",") + r;
    return "{\"routes\":[" + joined + "]}";
}

// The update site as the tests name it; its name is pinned to the peer.
inline constexpr std::string_view kSiteHost = "updates.test";
inline constexpr std::string_view kSite = "https://updates.test";

inline std::unique_ptr<Peer> update_server(const std::string& script_json) {
    PeerOptions options;
    options.tls = true;
    options.tls_hosts = {std::string(kSiteHost)};
    return Peer::start(script_json, options);
}

// The updater's plugin table with this endpoint and key.
inline std::string plugin_settings(std::string_view endpoint, std::string_view pubkey) {
    return fmt::format(R"({{"updater":{{"pubkey":"{}","endpoints":["{}"]}}}})", pubkey, endpoint);
}

// Probes that make the copy look like `kind`, without running anything.
inline package::KindProbes posing_as(package::BundleKind kind) {
    package::KindProbes probes;
    probes.executable = [] { return std::optional<std::filesystem::path>("/usr/bin/velmoran"); };
    probes.dpkg_owns = [kind](const std::filesystem::path&) { return kind == package::BundleKind::Deb; };
    probes.rpm_owns = [kind](const std::filesystem::path&) { return kind == package::BundleKind::Rpm; };
    if (kind == package::BundleKind::AppImage)
        probes.appimage_variable = [] { return std::optional<std::string>("/proc/self/exe"); };
    return probes;
}

inline std::shared_ptr<app_update::UpdaterSettings> updater_for(
    const Peer& peer, package::BundleKind kind,
    std::string_view endpoint_path = "/latest/update-{{target}}-{{arch}}.json") {
    auto settings = std::make_shared<app_update::UpdaterSettings>();
    settings->plugin_settings =
        plugin_settings(std::string(kSite) + std::string(endpoint_path), maker_key().setting());
    settings->extra_ca_pem = peer.ca_pem();
    settings->pins = {{std::string(kSiteHost), 0, "127.0.0.1", peer.port()}};
    settings->probes = posing_as(kind);
    return settings;
}

inline TestApp::Options app_options(std::shared_ptr<app_update::UpdaterSettings> settings) {
    TestApp::Options options;
    options.updater = std::move(settings);
    return options;
}

}  // namespace velmoran::testing
