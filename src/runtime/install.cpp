/*
 * Installs one backend's engine through three nested coroutines. The outer one refuses bad
 * requests, takes the install lock and sends the closing event; the middle one empties the build
 * folder, runs the archives one after another and checks the resulting program; the inner one
 * fetches, verifies and unpacks a single archive. They share one Install object, which lives in
 * the outer coroutine's frame and carries the byte counters from archive to archive. The ready
 * marker is created last, so a failure at an earlier step returns without creating it.
 */
#include "runtime/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/unique_fd.h"
#include "runtime/archive.h"
#include "runtime/builds.h"
#include "runtime/catalogue.h"
#include "runtime/check.h"
#include "runtime/crt.h"
#include "runtime/failure.h"
#include "runtime/fetch.h"

namespace velmoran::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidRequest = "invalid runtime request";

constexpr FetchTexts kTexts{
    "The chat engine download didn't start; check the connection and try again.",
    "The chat engine download stalled; check the connection and try again.",
    "Couldn't download the chat engine",
    "The chat engine download stopped",
    "Could not download the llama.cpp engine (HTTP {} for {})",
};

// The counters of one install, shared by all its archives.
struct Install {
    Runtime& runtime;
    framework::Runtime& threads;
    ProgressSink& progress;
    // Refers to the by-value parameter of install_engine, whose coroutine frame outlives the
    // nested coroutines that use it; the same holds for the progress sink.
    const std::string& backend;
    fs::path build_folder;
    FetchCounters counters;

    void announce(std::string phase) {
        progress({backend, std::move(phase), counters.received, counters.total, std::nullopt});
    }
};

// Leaves the archive's contents in the build folder and removes the archive itself. The checksum
// is compared before anything is unpacked, and a mismatch deletes the file at once.
asio::awaitable<Result<void>> download(Install& install, const ResolvedAsset& asset) {
    Fetch fetch{install.runtime, install.threads, kTexts, install.counters,
                [&install] { install.announce("downloading"); }};
    const fs::path archive = install.build_folder / asset.name;
    // Named values moved in: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
    std::string url = asset.url;
    std::string name = asset.name;
    fs::path file = archive;
    auto digest = co_await fetch_archive(fetch, std::move(url), std::move(name), std::move(file));
    if (!digest) co_return fail(std::move(digest.error()));
    if (*digest != asset.sha256) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        co_return fail(
            "The downloaded chat engine ({}) didn't match its checksum, so it wasn't installed. Try again.",
            asset.name);
    }
    install.announce("extracting");
    // Unpacking blocks, so it is handed to a thread outside the async workers. The lambda may
    // capture by reference because this frame stays suspended until the work has ended.
    auto unpack = [&] { return extract_archive(archive, install.build_folder); };
    auto unpacked = co_await install.threads.blocking(unpack);
    if (!unpacked) co_return fail(std::move(unpacked.error()));
    std::error_code ignored;
    fs::remove(archive, ignored);
    co_return Result<void>{};
}

// Expects the caller to hold the install lock, since it wipes and refills the backend's build
// folder.
asio::awaitable<Result<fs::path>> install_locked(Install& install, const std::vector<std::string>& assets) {
    Runtime& runtime = install.runtime;
    const Options& options = runtime.options();
    // Resolved before the disk is touched, so a name that can't be resolved leaves the existing
    // build folder as it was.
    auto resolved = resolve_assets(options.catalogue, options.mirror_base, assets);
    if (!resolved) co_return fail(std::move(resolved.error()));

    std::error_code ec;
    fs::remove_all(install.build_folder, ec);
    fs::create_directories(install.build_folder, ec);
    if (ec) co_return fail(os_error_text(ec.value()));

    // One interval before the first download, so its first piece is announced.
    install.counters.last_event = install.threads.clock().steady_now() - std::chrono::seconds(1);
    for (const auto& asset : *resolved) {
        auto done = co_await download(install, asset);
        if (!done) co_return fail(std::move(done.error()));
    }

    auto exe = find_file_in_tree(install.build_folder, kEngineExeName, kEngineSearchDepth);
    // Taking the front is valid because install_engine refuses an empty list.
    if (!exe) co_return fail("llama-server was not found in the downloaded engine ({})", assets.front());
    provide_crt(*exe, options.crt_folder);
    auto check = [&] { return check_engine_version(*exe, install.build_folder, options.limits.check); };
    auto checked = co_await install.threads.blocking(check);
    if (!checked) co_return fail(std::move(checked.error()));

    const fs::path marker = engine_ready_marker(runtime.runtime_dir(), install.backend);
    // Only the file's creation matters here: nothing is written to it, and a marker that already
    // exists is truncated, not treated as an error.
    UniqueFd written(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!written) co_return fail(os_error_text(errno));
    // Without the thread the old builds simply stay until the next start.
    (void)spawn_engine_cleanup(runtime.runtime_dir());
    co_return *exe;
}

}  // namespace

asio::awaitable<Result<fs::path>> install_engine(Runtime& runtime, framework::Runtime& threads,
                                                 ProgressSink progress, std::string backend,
                                                 std::vector<std::string> assets) {
    // The empty check is needed on its own, because all_of is true for an empty list.
    const bool well_formed = is_known_backend(backend) && !assets.empty() &&
                             std::all_of(assets.begin(), assets.end(),
                                         [](const std::string& name) { return is_valid_asset_name(name); });
    if (!well_formed) co_return fail(std::string(kInvalidRequest));
    if (auto exe = engine_exe(runtime.runtime_dir(), backend)) co_return *exe;

    AsyncMutex::Guard guard = co_await runtime.install_lock().lock();
    // Another install may have finished this backend while we waited.
    if (auto exe = engine_exe(runtime.runtime_dir(), backend)) co_return *exe;

    Install install{runtime, threads, progress, backend, engine_build_dir(runtime.runtime_dir(), backend),
                    {}};
    auto outcome = co_await install_locked(install, assets);
    // Both closing events carry zero received bytes and no total, whatever the counters reached.
    RuntimeProgress last{backend, outcome ? "ready" : "failed", 0, std::nullopt, std::nullopt};
    if (!outcome) last.error = outcome.error().message;
    progress(last);
    co_return outcome;  // the lock goes only after the last event
}

}  // namespace velmoran::runtime
