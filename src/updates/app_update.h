// app_update.h: the self-update of an app bundle: where the running program's bundle is, the clean-up
// of an interrupted swap, and the state that holds a downloaded update until it is installed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "framework/config.h"
#include "framework/updater.h"
#include "updates/package.h"

namespace velmoran::app_update {

inline constexpr std::string_view kContentsName = "Contents";
// The archive is unpacked here before the swap.
inline constexpr std::string_view kStagingName = ".velmoran-update-new";
// The old contents wait here while the new ones move in.
inline constexpr std::string_view kHoldingName = ".velmoran-update-old";

// A verified update waiting to be installed: the updater's record of it (its JSON text, which the
// install hands back to the updater) and the archive's bytes.
struct DownloadedUpdate {
    std::string update;
    std::vector<std::uint8_t> archive;
};

// Managed state `held` of the bundle update commands; empty at start. A finished download replaces
// what it holds; the install takes it out.
struct Downloaded : Guarded<std::optional<DownloadedUpdate>> {};

// Managed state: where updates come from. The product takes the updater's plugin settings as built;
// tests point them at their peer, their CA and a test key, and pose as any kind of copy.
struct UpdaterSettings {
    // The plugin table's JSON text, of which the "updater" entry is read.
    std::string plugin_settings = std::string(framework::config::kPluginSettings);
    std::string extra_ca_pem;
    // Host names connected to other addresses (tests: the update site's name to the local peer).
    std::vector<http::HostPin> pins;
    package::KindProbes probes = package::system_probes();
    // The framework's updater; on Linux one that never finds an update.
    std::shared_ptr<framework::Updater> updater = std::make_shared<framework::NoUpdates>();
};

// The first entry of the updater's `endpoints` in the plugin table `plugin_settings`, or "This build has
// no updater endpoint.".
Result<std::string> updater_endpoint(std::string_view plugin_settings);
// The updater's `pubkey`: the minisign public key file in Base64; the error when there is none.
Result<std::string> updater_pubkey(std::string_view plugin_settings);

// The bundle that holds `executable`: the folder three levels up (bundle/Contents/MacOS/program) when
// its name ends in ".app", exactly; nothing otherwise.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// The bundle of the running program; nothing when it is in none or its path can't be read.
std::optional<std::filesystem::path> bundle_path();

// Removes the staging folder of `bundle`, and the holding folder too when "Contents" is a folder:
// without "Contents" the holding folder may keep the only copy of the program. Ignores every failure.
void clean_update_folders(const std::filesystem::path& bundle);

// The archive is read from memory in pieces of this size.
inline constexpr std::size_t kArchiveReadBytes = 32 * 1024;
inline constexpr std::string_view kLogTarget = "velmoran_lib::app_update";

// The file operations of a swap, replaceable so that tests can make a move fail.
struct SwapOps {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Replaces the bundle's "Contents" with the one in the gzip tar `archive`: unpacked into the staging
// folder (modes and times kept; entries with a ".." step skipped, leading "/" dropped, links never
// followed out of it), the old contents moved to the holding folder, the new ones moved in, the old
// ones moved back when that fails. Both folders are cleaned away after every outcome; on success the
// bundle's modification time is set to now. The error says which step failed.
Result<void> swap_app_contents(const std::filesystem::path& bundle, const std::vector<std::uint8_t>& archive,
                               const SwapOps& ops = {});

// Installs a downloaded update: the swap when the program is in a bundle, else (or when the swap
// fails, with a warning in the log) the updater's own install.
Result<void> install_downloaded(const DownloadedUpdate& update, framework::Updater& updater,
                                const std::optional<std::filesystem::path>& bundle, const SwapOps& ops = {});

}  // namespace velmoran::app_update
