/*
 * Looks after the slot of the one running image server and turns ids and backend names into paths
 * on disk. stop, stop_blocking and running_model take the slot's lock before they look at it. Both
 * stops take the process out of the record before they clear the slot, so the record's destructor
 * finds nothing to kill and the process is ended and reaped by one explicit call. The path rules
 * look at the disk on each call and remember nothing.
 */
#include "imagegen/engine.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "runtime/builds.h"
#include "runtime/server.h"

namespace velmoran::imagegen {

namespace {

constexpr std::array<std::string_view, 4> kBackends = {"cpu", "vulkan", "cuda-12", "cuda-13"};
// Two digits for each of the kStoredIdBytes random bytes: 12 * 2 = 24.
constexpr std::size_t kIdLength = 24;
// How often the exit path tries the slot's lock while a start or stop holds it.
constexpr auto kExitLockRetry = std::chrono::milliseconds(5);

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the id byte by byte, so a character of two bytes can't pass as two digits.
std::optional<fs::path> stored_file(const fs::path& folder, std::string_view id, std::string_view extension) {
    // With hex digits only, an id can't carry a slash or a dot, so the joined path stays directly
    // inside `folder`.
    if (id.size() != kIdLength || !std::all_of(id.begin(), id.end(), is_hex_digit)) return std::nullopt;
    fs::path candidate = folder / fmt::format("{}{}", id, extension);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || ec) return std::nullopt;
    return candidate;
}

}  // namespace

bool is_backend(std::string_view backend) {
    return std::find(kBackends.begin(), kBackends.end(), backend) != kBackends.end();
}

// ---- the running server's record ------------------------------------------------------------------

RunningImageServer::RunningImageServer(std::shared_ptr<proc_guard::Process> child, std::string model_id,
                                       std::shared_ptr<runtime::LogTail> log_lines, std::uint16_t port)
    : child_(std::move(child)),
      model_id_(std::move(model_id)),
      log_lines_(std::move(log_lines)),
      port_(port) {}

RunningImageServer::~RunningImageServer() {
    // Empty after release_child() and in a record that was moved from; neither owns a process any
    // more.
    if (!child_) return;
    // Not yet reaped, so its number still names its group; the process reaps itself in the background.
    if (!child_->peek()) {
        ::killpg(child_->id(), SIGKILL);
        child_->send_signal(SIGKILL);
    }
}

// ---- the state --------------------------------------------------------------------------------------

ImageEngine::ImageEngine(const fs::path& data_dir, runtime::Runtime& runtime, ServerWaits waits)
    : runtime_(runtime),
      engine_dir_(runtime.runtime_dir() / kImageEngineFolder),
      images_dir_(data_dir / "images"),
      videos_dir_(data_dir / "videos"),
      log_path_(runtime.logs_dir() / kLogName),
      waits_(waits) {}

boost::asio::awaitable<void> ImageEngine::stop(framework::Runtime& threads) {
    // Held until the coroutine ends, so a start waiting for the lock goes on only after the old
    // process has been reaped.
    auto guard = co_await server_lock_.lock();
    if (!server_) co_return;
    std::shared_ptr<proc_guard::Process> child = server_->release_child();
    server_.reset();
    // By reference: g++ 12 destroys a blocking job's by-value captures twice across the co_await.
    auto reap = [&child] { runtime::kill_and_reap(*child); };
    // Killing and reaping may block, so it runs on a blocking thread. `child` lives in this
    // suspended frame until the job is done.
    co_await threads.blocking(reap);
}

void ImageEngine::stop_blocking() {
    std::optional<AsyncMutex::Guard> guard;
    // There is no time limit: whoever holds the lock must be able to finish on another thread, or
    // this loop never ends.
    while (!(guard = server_lock_.try_lock()))
        std::this_thread::sleep_for(kExitLockRetry);
    if (!server_) return;
    std::shared_ptr<proc_guard::Process> child = server_->release_child();
    server_.reset();
    runtime::kill_and_reap(*child);
}

boost::asio::awaitable<std::optional<std::string>> ImageEngine::running_model() {
    auto guard = co_await server_lock_.lock();
    if (!server_) co_return std::nullopt;
    // No exit result yet means the process still runs. Asking here is what notices a server that
    // ended by itself.
    if (!server_->child()->try_wait()) co_return server_->model_id();
    server_.reset();
    co_return std::nullopt;
}

// ---- path rules -------------------------------------------------------------------------------------

std::optional<fs::path> picture_path(const ImageEngine& engine, std::string_view id) {
    return stored_file(engine.images_dir(), id, ".png");
}

std::optional<fs::path> video_path(const ImageEngine& engine, std::string_view id) {
    return stored_file(engine.videos_dir(), id, ".webm");
}

std::optional<fs::path> engine_server_path(const ImageEngine& engine, std::string_view backend) {
    // Checked before the text becomes part of a path, so something like ".." never names a folder.
    if (!is_backend(backend)) return std::nullopt;
    const fs::path folder = engine.engine_dir() / std::string(backend);
    std::error_code ec;
    if (!fs::is_regular_file(folder / runtime::kReadyMarkerName, ec) || ec) return std::nullopt;
    return runtime::find_file_in_tree(folder, kServerExeName, kServerSearchDepth);
}

}  // namespace velmoran::imagegen
