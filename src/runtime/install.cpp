#include "runtime/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/sha256.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/unique_fd.h"
#include "http/body_file.h"
#include "relay/cancel_registry.h"
#include "runtime/archive.h"
#include "runtime/builds.h"
#include "runtime/catalogue.h"
#include "runtime/check.h"
#include "runtime/crt.h"
#include "runtime/failure.h"
#include "web/failure_text.h"

namespace velmoran::runtime {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kInvalidRequest = "invalid runtime request";
constexpr std::string_view kHeadTimedOut =
    "The chat engine download didn't start; check the connection and try again.";
constexpr std::string_view kStalled = "The chat engine download stalled; check the connection and try again.";
constexpr std::string_view kOpenSubject = "Couldn't download the chat engine";
constexpr std::string_view kBodySubject = "The chat engine download stopped";

// The frontend redraws its bar often enough at this pace, and a fast mirror doesn't flood the page.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr int kMaxRedirects = 10;

// The counters of one install, shared by all its archives.
struct Install {
    Runtime& runtime;
    framework::Runtime& threads;
    ProgressSink& progress;
    const std::string& backend;
    fs::path build_folder;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total = 0;  // a known 0 until an answer announces no length
    SteadyTime last_event{};

    void announce(std::string phase) { progress({backend, std::move(phase), received, total, std::nullopt}); }
};

// Reads the body piece by piece into the file and the digest, announcing progress as it goes. Runs on a
// blocking thread, so a slow disk holds up only this reader.
Result<std::string> stream_to_file(Install& install, http::Transfer& transfer, int fd) {
    sha256::Hasher digest;
    bool stalled = false;
    http::BodyToFile how;
    how.wait = install.runtime.options().limits.chunk;
    how.idle = [&] {
        stalled = true;
        return http::BodyStep::Stop;
    };
    how.written = [&](std::string_view piece) {
        digest.update(piece);
        install.received += piece.size();
        const SteadyTime now = install.threads.clock().steady_now();
        if (now - install.last_event >= kProgressInterval) {
            install.announce("downloading");
            install.last_event = now;
        }
    };
    const auto end = TRY(http::body_to_file(transfer, fd, how));
    if (end == http::BodyEnd::Complete) return digest.hex_digest();
    if (stalled) {
        transfer.cancel();
        return fail(std::string(kStalled));
    }
    auto failure = transfer.failure();
    if (failure && failure->timed_out) return fail(std::string(kStalled));
    return fail(web::body_error_text(kBodySubject, transfer));
}

// A time-out before the head, ours or the client's own, means the mirror never started to answer.
std::string open_failure_text(const http::Failure& failure, bool head_limit_passed) {
    if (head_limit_passed || (failure.timed_out && !failure.connect_failure && !failure.after_head))
        return std::string(kHeadTimedOut);
    return web::network_error_text(kOpenSubject, failure);
}

// Raises the request's stop signal once the head limit has passed.
struct HeadWatch {
    detail::StopSender sender{false};
    std::atomic<bool> passed{false};
};

asio::awaitable<Result<void>> download(Install& install, const ResolvedAsset& asset) {
    const Options& options = install.runtime.options();
    http::Request request;
    request.url = asset.url;
    request.pins = options.pins;

    auto watch = std::make_shared<HeadWatch>();
    asio::steady_timer timer(co_await asio::this_coro::executor, options.limits.head);
    timer.async_wait([watch](const boost::system::error_code& ec) {
        if (ec) return;
        watch->passed = true;
        watch->sender.set();
    });
    // Everything passed into a co_await is a named value: g++ 12 destroys non-trivial temporaries of a
    // co_await expression twice. For the same reason the blocking jobs below capture by reference only.
    http::RedirectPolicy policy{kMaxRedirects, {}};
    std::optional<StopSignal> stop = watch->sender.receiver();
    auto opened =
        co_await install.runtime.http().open(std::move(request), std::move(policy), std::move(stop));
    timer.cancel();
    if (!opened) co_return fail(open_failure_text(opened.error(), watch->passed));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);

    const http::Head& head = transfer->head();
    if (!head.success())
        co_return fail("Could not download the llama.cpp engine (HTTP {} for {})", head.status, asset.name);
    const auto length = http::content_length(head);
    if (install.total && length)
        *install.total += *length;
    else
        install.total.reset();

    const fs::path archive = install.build_folder / asset.name;
    UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) co_return fail(os_error_text(errno));
    auto stream = [&] { return stream_to_file(install, *transfer, file.get()); };
    auto digest = co_await install.threads.blocking(stream);
    transfer.reset();
    if (!digest) co_return fail(std::move(digest.error()));
    if (::close(file.release()) != 0) co_return fail(os_error_text(errno));

    if (*digest != asset.sha256) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        co_return fail(
            "The downloaded chat engine ({}) didn't match its checksum, so it wasn't installed. Try again.",
            asset.name);
    }
    install.announce("extracting");
    auto unpack = [&] { return extract_archive(archive, install.build_folder); };
    auto unpacked = co_await install.threads.blocking(unpack);
    if (!unpacked) co_return fail(std::move(unpacked.error()));
    std::error_code ignored;
    fs::remove(archive, ignored);
    co_return Result<void>{};
}

asio::awaitable<Result<fs::path>> install_locked(Install& install, const std::vector<std::string>& assets) {
    Runtime& runtime = install.runtime;
    const Options& options = runtime.options();
    auto resolved = resolve_assets(options.catalogue, options.mirror_base, assets);
    if (!resolved) co_return fail(std::move(resolved.error()));

    std::error_code ec;
    fs::remove_all(install.build_folder, ec);
    fs::create_directories(install.build_folder, ec);
    if (ec) co_return fail(os_error_text(ec.value()));

    // One interval before the first download, so its first piece is announced.
    install.last_event = install.threads.clock().steady_now() - std::chrono::seconds(1);
    for (const auto& asset : *resolved) {
        auto done = co_await download(install, asset);
        if (!done) co_return fail(std::move(done.error()));
    }

    auto exe = find_file_in_tree(install.build_folder, kEngineExeName, kEngineSearchDepth);
    if (!exe) co_return fail("llama-server was not found in the downloaded engine ({})", assets.front());
    provide_crt(*exe, options.crt_folder);
    auto check = [&] { return check_engine_version(*exe, install.build_folder, options.limits.check); };
    auto checked = co_await install.threads.blocking(check);
    if (!checked) co_return fail(std::move(checked.error()));

    const fs::path marker = engine_ready_marker(runtime.runtime_dir(), install.backend);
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
    const bool well_formed = is_known_backend(backend) && !assets.empty() &&
                             std::all_of(assets.begin(), assets.end(),
                                         [](const std::string& name) { return is_valid_asset_name(name); });
    if (!well_formed) co_return fail(std::string(kInvalidRequest));
    if (auto exe = engine_exe(runtime.runtime_dir(), backend)) co_return *exe;

    AsyncMutex::Guard guard = co_await runtime.install_lock().lock();
    // Another install may have finished this backend while we waited.
    if (auto exe = engine_exe(runtime.runtime_dir(), backend)) co_return *exe;

    Install install{runtime, threads, progress, backend, engine_build_dir(runtime.runtime_dir(), backend)};
    auto outcome = co_await install_locked(install, assets);
    RuntimeProgress last{backend, outcome ? "ready" : "failed", 0, std::nullopt, std::nullopt};
    if (!outcome) last.error = outcome.error().message;
    progress(last);
    co_return outcome;  // the lock goes only after the last event
}

}  // namespace velmoran::runtime
