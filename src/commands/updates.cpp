/*
 * Finds, downloads and installs updates of this app, as a .deb or .rpm package on Linux and
 * through the updater plugin on macOS. Each download ends by putting its result into the caller's
 * `held` slot, and the matching install reads that slot, so an install with no earlier download
 * answers "Nothing has been downloaded." Slow work goes through blocking_step to the blocking pool
 * while the command's coroutine waits. The slot's lock is taken only for short stretches with no
 * co_await inside, because a lock held across one would stay held for the whole wait.
 */
#include "commands/updates.h"

#include <system_error>
#include <utility>

#include "commands/blocking.h"
#include "framework/config.h"
#include "runtime/file_sha256.h"
#include "updates/app_update.h"
#include "updates/download.h"
#include "updates/package.h"

namespace velmoran::commands::desktop {

namespace fs = std::filesystem;
using package::BundleKind;

namespace {

// The update folder inside the local data folder (on Linux the data folder itself).
constexpr std::string_view kUpdateFolder = "update";

// Falls back to default-built settings when the app has none registered. The fallback is static
// because a reference is returned: it must outlive this call, and detect_kind's pool job reads
// through it.
const app_update::UpdaterSettings& settings_of(framework::App& app) {
    static const app_update::UpdaterSettings kBuilt;
    const auto* settings = app.state<app_update::UpdaterSettings>();
    return settings ? *settings : kBuilt;
}

// An error here means the detection job itself failed. A copy that came from no package is an
// ordinary kind, which the callers sort out.
boost::asio::awaitable<Result<BundleKind>> detect_kind(framework::App& app) {
    const package::KindProbes& probes = settings_of(app).probes;
    auto work = [&probes] { return package::detect_bundle_kind(probes); };
    auto detecting = on_blocking_pool(app.runtime(), std::move(work));
    auto kind = co_await std::move(detecting);
    co_return kind;
}

// Has three outcomes that callers must keep apart: an error when the endpoint or the check fails,
// an empty optional when there is nothing newer, and a filled one for an update of this `kind`.
boost::asio::awaitable<Result<std::optional<package::LinuxUpdate>>> check(framework::App& app,
                                                                          BundleKind kind) {
    CO_TRY_LET(endpoint, app_update::updater_endpoint(settings_of(app).plugin_settings));
    package::RecordSource source{std::move(endpoint), settings_of(app).extra_ca_pem, settings_of(app).pins};
    auto checking = package::check_record(std::string(framework::config::kVersion), std::move(source), kind);
    auto update = co_await std::move(checking);
    co_return update;
}

// Runs a blocking step that answers a Result; a failed job and a failed step both fail the command.
template <class F>
auto blocking_step(framework::Runtime& threads, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto pending = on_blocking_pool(threads, std::move(work));
    auto done = co_await std::move(pending);
    // `done` is a Result inside a Result. The outer error, a job that failed to run, is passed on
    // here; otherwise the step's own Result goes back as it is, with its value or its error.
    if (!done) co_return tl::make_unexpected(std::move(done.error()));
    co_return std::move(*done);
}

}  // namespace

// Any kind but .deb and .rpm gets an answer with only `kind` set and no check is made. The same
// bare answer for a .deb or .rpm means that it is up to date.
boost::asio::awaitable<Result<PackageUpdateInfo>> package_update(framework::App& app) {
    CO_TRY_LET(kind, co_await detect_kind(app));
    PackageUpdateInfo info{std::string(package::kind_name(kind)), std::nullopt, std::nullopt, std::nullopt};
    if (kind != BundleKind::Deb && kind != BundleKind::Rpm) co_return info;
    CO_TRY_LET(update, co_await check(app, kind));
    if (!update) co_return info;
    info.kind = update->kind_name;
    info.version = update->version;
    info.url = update->url;
    // An update without a digest is still reported with its version and URL, but
    // linux_update_download refuses it, so the notes have to differ between the two cases.
    info.notes = std::string(update->sha256 ? package::kNotesWithDigest : package::kNotesWithoutDigest);
    co_return info;
}

// Detects the kind and checks again instead of taking a URL or version from the caller, so what is
// fetched always comes from a fresh record. A failure at any step leaves an earlier package in
// `held` untouched.
boost::asio::awaitable<Result<void>> linux_update_download(framework::App& app, PackageDownload& held,
                                                           framework::Channel onProgress) {
    CO_TRY_LET(kind, co_await detect_kind(app));
    if (kind != BundleKind::Deb && kind != BundleKind::Rpm)
        co_return fail("This copy wasn't installed from a .deb or .rpm.");
    const fs::path folder = app.paths().data_dir / kUpdateFolder;
    CO_TRY_LET(update, co_await check(app, kind));
    if (!update) co_return fail("This copy is already the newest version.");
    // Refused before anything is fetched: the digest is needed for the fetch and again by
    // linux_update_install just before installing.
    if (!update->sha256)
        co_return fail(
            "This package has no checksum to check it against; download it and install it yourself.");
    // Takes what follows the last slash: in "a/b/app.deb" the slash is at 3, so the name is
    // "app.deb". Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole text is
    // used.
    const auto slash = update->url.rfind('/');
    auto name = package::path_without_parent(update->url.substr(slash + 1));
    if (!name) co_return fail("The package has no file name.");
    CO_TRY_LET(pubkey, app_update::updater_pubkey(settings_of(app).plugin_settings));

    package::PackageFetch fetch{update->url,          *update->sha256,   folder,
                                std::move(*name),     std::move(pubkey), settings_of(app).extra_ca_pem,
                                settings_of(app).pins};
    auto send = [&onProgress](const package::DownloadProgress& progress) {
        (void)onProgress.send(progress);  // a page that went away misses its progress, nothing more
    };
    // The job borrows `fetch` and `send` from this coroutine's frame, so both must stay in place
    // until the await below returns.
    auto work = [&fetch, &send] { return package::fetch_package(fetch, send); };
    CO_TRY_LET(fetched, co_await blocking_step(app.runtime(), std::move(work)));
    // Locked only now that the package is complete, so the slot never names a half-fetched file.
    // The assignment replaces any package kept before.
    auto locked = held.lock();
    if (!locked) co_return fail(std::string(kPoisoned));
    **locked = PendingPackage{std::move(fetched), kind, *update->sha256};
    co_return Result<void>{};
}

// Copies the pending package and leaves it in `held`, unlike mac_update_install, so a package
// install that failed can be tried again without a new download.
boost::asio::awaitable<Result<void>> linux_update_install(framework::App& app, PackageDownload& held) {
    std::optional<PendingPackage> pending;
    {
        auto locked = held.lock();
        if (!locked) co_return fail(std::string(kPoisoned));
        pending = **locked;
    }
    if (!pending) co_return fail("Nothing has been downloaded.");
    const PendingPackage& package = *pending;
    auto work = [&package]() -> Result<void> {
        // The file waited in the user's folder; what runs as root must still be what was checked.
        auto digest = models::file_sha256_blocking(package.path);
        // A file that can't be read is treated like one whose digest differs. The package's whole
        // folder is then removed, and the error_code overload keeps a failed removal from throwing
        // in place of the checksum message.
        if (!digest || !package::same_digest(*digest, package.sha256)) {
            std::error_code ec;
            fs::remove_all(package.path.parent_path(), ec);
            return fail(std::string(package::kChecksumMismatch));
        }
        return package::install_linux_package(package.path, package.kind);
    };
    auto installed = co_await blocking_step(app.runtime(), std::move(work));
    co_return installed;
}

boost::asio::awaitable<Result<void>> mac_update_download(framework::App& app, Downloaded& held,
                                                         std::uint32_t rid, framework::Channel onProgress) {
    auto* plugin = app.state<framework::UpdaterPlugin>();
    if (!plugin) co_return fail("The resource id {} is invalid.", rid);
    CO_TRY_LET(update, plugin->lookup(rid));
    package::ProgressGate gate;
    std::uint64_t done = 0;
    // `length` is the size of one chunk, while the gate and the page get the running sum: chunks
    // of 100 and 50 bytes out of 200 make `done` 100, then 150. Bytes are added even when the gate
    // holds a message back, so the next one sent is still right.
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        done += length;
        if (gate.should_send(done, total)) (void)onProgress.send(package::DownloadProgress{done, total});
    };
    framework::Updater& updater = plugin->updater();
    auto work = [&updater, &update, &on_chunk] { return updater.download(update, on_chunk); };
    CO_TRY_LET(downloaded, co_await blocking_step(app.runtime(), std::move(work)));
    auto locked = held.lock();
    if (!locked) co_return fail(std::string(kPoisoned));
    **locked = app_update::DownloadedUpdate{std::move(update), std::move(downloaded)};
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> mac_update_install(framework::App& app, Downloaded& held) {
    std::optional<app_update::DownloadedUpdate> taken;
    {
        auto locked = held.lock();
        if (!locked) co_return fail(std::string(kPoisoned));
        // Emptied under the lock, so of two installs at once only one gets the update. It is gone
        // from the slot from here on, even if a later step fails, and another try needs a new
        // download.
        taken = std::exchange(**locked, std::nullopt);
    }
    if (!taken) co_return fail("Nothing has been downloaded.");
    auto* plugin = app.state<framework::UpdaterPlugin>();
    if (!plugin) co_return fail("There is no update to install.");
    framework::Updater& updater = plugin->updater();
    const app_update::DownloadedUpdate& update = *taken;
    auto work = [&updater, &update] {
        return app_update::install_downloaded(update, updater, app_update::bundle_path());
    };
    auto installed = co_await blocking_step(app.runtime(), std::move(work));
    co_return installed;
}

}  // namespace velmoran::commands::desktop
