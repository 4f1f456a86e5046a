/*
 * Installs the image engine for one backend. ensure_engine takes the install lock and calls
 * install_locked, which looks up the archives, empties the backend's folder and hands them one by
 * one to download to be fetched, checked and unpacked. One Install record carries the target
 * folder and the byte counters through these steps, so the counts can run on from one archive to
 * the next. The ready marker comes last, after the server program has been found. Failures travel
 * back as results, and ensure_engine alone turns the outcome into the closing event.
 */
#include "imagegen/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "runtime/archive.h"
#include "runtime/builds.h"
#include "runtime/catalogue.h"
#include "runtime/fetch.h"

namespace velmoran::imagegen {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnavailable = "Image generation isn't available for this computer's graphics yet";

constexpr runtime::FetchTexts kTexts{
    "The image engine download didn't start; check the connection and try again.",
    "The image engine download stalled; check the connection and try again.",
    "Couldn't download the image engine",
    "The image engine download stopped",
    "Could not download the image engine (HTTP {} for {})",
};

// The names are looked up in the catalogue under kImageEngineTag, so they have to change together
// with that tag; a name it doesn't list ends the install before anything is downloaded.
constexpr std::string_view kCpuArchive = "sd-master-a1ded76-bin-linux-cpu-x64.zip";
constexpr std::string_view kVulkanArchive = "sd-master-a1ded76-bin-linux-vulkan-x64.zip";
constexpr std::string_view kCudaArchive = "sd-master-a1ded76-bin-linux-cuda12-x64.zip";
constexpr std::string_view kCudaRuntimeArchive = "cudart-sd-bin-linux-cu12-x64.zip";

struct Item {
    std::string url;
    std::string sha256;
    std::string name;
};

// Lives in ensure_engine's frame, which waits for the steps using it. The engine, the threads and
// the sink belong to the caller and must last until the install ends.
struct Install {
    ImageEngine& engine;
    framework::Runtime& threads;
    ImageProgressSink& progress;
    const std::string& backend;
    fs::path dir;
    runtime::FetchCounters counters;

    void announce(std::string phase) {
        progress({backend, std::move(phase), counters.received, counters.total, std::nullopt});
    }
};

// Best effort: a folder that doesn't exist is no error, and other failures are ignored.
void remove_folder(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

asio::awaitable<Result<void>> download(Install& install, const Item& item) {
    runtime::Fetch fetch{install.engine.runtime(), install.threads, kTexts, install.counters,
                         [&install] { install.announce("downloading"); }};
    const fs::path archive = install.dir / item.name;
    // Named values moved in: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
    std::string url = item.url;
    std::string name = item.name;
    fs::path file = archive;
    // The digest comes from the bytes as they were written, which is the file's without reading it again.
    auto digest = co_await runtime::fetch_archive(fetch, std::move(url), std::move(name), std::move(file));
    if (!digest) co_return fail(std::move(digest.error()));
    // Compared before anything is unpacked. A mismatch drops the whole folder, including what an
    // earlier archive put there: if the second CUDA archive is wrong, the first one's files go
    // too.
    if (*digest != item.sha256) {
        remove_folder(install.dir);
        co_return fail("The downloaded image engine ({}) didn't match its checksum", item.name);
    }
    install.announce("extracting");
    auto unpack = [&] { return runtime::extract_archive(archive, install.dir); };
    auto unpacked = co_await install.threads.blocking(unpack);
    if (!unpacked) co_return fail(std::move(unpacked.error()));
    std::error_code ignored;
    // The unpacked files are all that is needed now; an archive that can't be deleted doesn't fail
    // the install.
    fs::remove(archive, ignored);
    co_return Result<void>{};
}

// Runs under the install lock, since it deletes and refills the folder. `archives` must not be
// empty, because a failure sentence names the first one.
asio::awaitable<Result<void>> install_locked(Install& install,
                                             const std::vector<std::string_view>& archives) {
    const runtime::Options& options = install.engine.runtime().options();
    // Every name is resolved before the folder is touched, so an unknown second archive costs
    // neither the present files nor a download.
    std::vector<Item> items;
    for (std::string_view name : archives) {
        auto known =
            runtime::windows_asset_url(options.catalogue, options.mirror_base, kImageEngineTag, name);
        if (!known)
            co_return fail("The image engine file {} isn't one this version knows; update the app.", name);
        items.push_back({std::move(known->url), std::move(known->sha256), std::string(name)});
    }

    // Clears what a broken-off install left, so old and new files don't mix.
    remove_folder(install.dir);
    std::error_code ec;
    fs::create_directories(install.dir, ec);
    if (ec) co_return fail(os_error_text(ec.value()));

    // One interval back, so the first piece of the first archive is announced at once.
    install.counters.last_event = install.threads.clock().steady_now() - std::chrono::seconds(1);
    for (const Item& item : items) {
        auto done = co_await download(install, item);
        if (!done) co_return fail(std::move(done.error()));
    }

    // The same search as in engine_server_path, so no marker is written for a folder where that
    // would find no program.
    if (!runtime::find_file_in_tree(install.dir, kServerExeName, kServerSearchDepth))
        co_return fail("sd-server was not found in the downloaded image engine ({})", archives.front());
    const fs::path marker = install.dir / runtime::kReadyMarkerName;
    // The file stays empty; engine_server_path asks only whether it exists as a regular file.
    UniqueFd written(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!written) co_return fail(os_error_text(errno));
    // Without the thread the old builds simply stay until the next start.
    (void)runtime::spawn_engine_cleanup(install.engine.engine_dir().parent_path());
    co_return Result<void>{};
}

}  // namespace

std::optional<std::vector<std::string_view>> release_archives(std::string_view backend) {
    if (backend == "cpu") return std::vector<std::string_view>{kCpuArchive};
    if (backend == "vulkan") return std::vector<std::string_view>{kVulkanArchive};
    // Both CUDA backends use the same two archives, but each has a folder of its own, so
    // installing one doesn't install the other.
    if (backend == "cuda-12" || backend == "cuda-13")
        return std::vector<std::string_view>{kCudaArchive, kCudaRuntimeArchive};
    return std::nullopt;
}

asio::awaitable<Result<void>> ensure_engine(ImageEngine& engine, framework::Runtime& threads,
                                            ImageProgressSink& progress, std::string backend) {
    auto archives = release_archives(backend);
    if (!archives) co_return fail(std::string(kUnavailable));
    // Asked before the lock as well, so an installed backend needn't wait while another one is
    // being downloaded.
    if (engine_server_path(engine, backend)) co_return Result<void>{};

    AsyncMutex::Guard guard = co_await engine.install_lock().lock();
    // Another install may have finished this backend while we waited.
    if (engine_server_path(engine, backend)) co_return Result<void>{};

    Install install{engine, threads, progress, backend, engine.engine_dir() / backend, {}};
    auto outcome = co_await install_locked(install, *archives);
    // The closing event starts from fresh values: 0 bytes and no total, whatever the counters
    // reached.
    ImageEngineProgress last{backend, outcome ? "ready" : "failed", 0, std::nullopt, std::nullopt};
    if (!outcome) last.error = outcome.error().message;
    progress(last);
    co_return outcome;  // the lock goes only after the last event
}

}  // namespace velmoran::imagegen
