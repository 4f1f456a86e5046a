// engine.h: the image engine's one state: where its builds, the stored pictures and videos and the image
// server's log lie, the lock that lets one install run at a time, and the slot of the running image
// server. Also the three path rules the subsystem shares (stored picture, stored video, installed
// server program) and the stop that the stop command, each start and the exit path share.
//
// The image engine's HTTP client is the local model runtime's: the same agent and limits, and in tests
// the same pinned names and certificates.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "framework/runtime.h"
#include "http/client.h"
#include "proc/guard.h"
#include "runtime/imagegen_build.h"
#include "runtime/runtime.h"

namespace velmoran::imagegen {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// The image server's program, as the Linux builds of the engine name it.
inline constexpr std::string_view kServerExeName = "sd-server";
// How many folder levels below its backend folder the server program may lie.
inline constexpr int kServerSearchDepth = 3;
inline constexpr std::string_view kLogName = "image-server.log";

// The four backends an image engine build exists for, exactly so.
bool is_backend(std::string_view backend);

// How a server start waits. Tests shorten them; nothing else changes them.
struct ServerWaits {
    Millis poll = std::chrono::milliseconds(250);  // between two looks at the output and the process
    Millis probe = std::chrono::seconds(2);        // the whole capabilities request
    Millis ready = std::chrono::seconds(60);       // from the start until the server answers
    // How a picture or video job follows the engine.
    Millis job_poll = std::chrono::milliseconds(500);  // before each status request
    Millis job_poll_limit = std::chrono::seconds(10);  // one whole status request
    Millis job_stall = std::chrono::seconds(1800);     // longest time without any change of the job
};

// The largest picture the frontend may hand over.
inline constexpr std::size_t kMaxPictureBytes = std::size_t{64} << 20;
inline constexpr std::string_view kPictureNotFound = "That picture wasn't found";
// The engine as its failure sentences name it.
inline constexpr std::string_view kEngineSubject = "The image engine";
// New picture and video ids: this many random bytes in hexadecimal.
inline constexpr std::size_t kStoredIdBytes = 12;
inline constexpr std::string_view kVideoNotFound = "That video wasn't found";

// A server that started and answered ready. Dropping the record kills its process group if it still
// runs (the process is reaped in the background then).
class RunningImageServer {
public:
    RunningImageServer(std::shared_ptr<proc_guard::Process> child, std::string model_id,
                       std::shared_ptr<runtime::LogTail> log_lines, std::uint16_t port);
    RunningImageServer(RunningImageServer&&) = default;
    RunningImageServer& operator=(RunningImageServer&&) = default;
    ~RunningImageServer();

    // Takes the process out, so that dropping the record no longer kills it.
    std::shared_ptr<proc_guard::Process> release_child() { return std::move(child_); }
    proc_guard::Process* child() const { return child_.get(); }
    const std::string& model_id() const { return model_id_; }
    const std::shared_ptr<runtime::LogTail>& log_lines() const { return log_lines_; }
    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<proc_guard::Process> child_;
    std::string model_id_;
    std::shared_ptr<runtime::LogTail> log_lines_;
    std::uint16_t port_ = 0;
};

class ImageEngine {
public:
    // Forms the paths under the data folder and the runtime's folders; creates nothing.
    ImageEngine(const fs::path& data_dir, runtime::Runtime& runtime, ServerWaits waits = {});

    // <runtime>/sd-<tag>: one folder per backend.
    const fs::path& engine_dir() const { return engine_dir_; }
    const fs::path& images_dir() const { return images_dir_; }
    const fs::path& videos_dir() const { return videos_dir_; }
    // <data>/logs/image-server.log: the model servers' log folder, not the app's.
    const fs::path& log_path() const { return log_path_; }

    runtime::Runtime& runtime() { return runtime_; }
    http::Client& http() { return runtime_.http(); }
    const ServerWaits& waits() const { return waits_; }

    // Held by one install for its whole run.
    AsyncMutex& install_lock() { return install_lock_; }
    // The running server's slot; touch it only while holding server_lock(), and never across a wait for
    // the server's answer.
    AsyncMutex& server_lock() { return server_lock_; }
    std::optional<RunningImageServer>& server() { return server_; }

    // Takes the running server out of the slot, kills its process group and waits until it has ended,
    // all under the slot's lock, so whoever looks after a stop began finds no server and no process.
    boost::asio::awaitable<void> stop(framework::Runtime& threads);
    // The same from a plain thread (the exit path): blocks.
    void stop_blocking();
    // The running server's model id; a server whose process has ended is dropped from the slot: none.
    boost::asio::awaitable<std::optional<std::string>> running_model();

    // The stored pictures and videos. Files are written and read on the blocking threads; `bytes` must
    // outlive the call.
    // A new picture: the bytes as given, after the PNG header check, under a new id.
    boost::asio::awaitable<Result<std::string>> store_picture(framework::Runtime& threads, std::string_view bytes);
    // New content for a stored picture, at least as wide and as high, renamed over the old file. The
    // replacements of one id run one after another, so each rename moves a completely written file.
    boost::asio::awaitable<Result<void>> replace_picture(framework::Runtime& threads, std::string id,
                                                         std::string_view bytes);
    // A stored file read whole; the not-found sentence for an id that names none.
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_picture(framework::Runtime& threads,
                                                                          std::string id);
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_video(framework::Runtime& threads,
                                                                        std::string id);

private:
    // The lock of the replacements of one id, shared while any of them runs.
    std::shared_ptr<AsyncMutex> replace_lock(const std::string& id);

    runtime::Runtime& runtime_;
    fs::path engine_dir_;
    fs::path images_dir_;
    fs::path videos_dir_;
    fs::path log_path_;
    ServerWaits waits_;
    AsyncMutex install_lock_;
    AsyncMutex server_lock_;
    std::optional<RunningImageServer> server_;
    std::mutex replace_locks_mutex_;
    std::map<std::string, std::weak_ptr<AsyncMutex>> replace_locks_;
};

// The stored picture <images>/<id>.png and video <videos>/<id>.webm: an id of exactly 24 ASCII hex
// digits (either case, kept as given) whose file is a regular file after links. None otherwise, also
// when the file system can't say.
std::optional<fs::path> picture_path(const ImageEngine& engine, std::string_view id);
std::optional<fs::path> video_path(const ImageEngine& engine, std::string_view id);

// The installed server program of a backend: none for a text that names no backend, or without the
// ready marker (a broken-off install is never used); else the first "sd-server" in the backend's folder,
// its own files first, at most kServerSearchDepth levels down.
std::optional<fs::path> engine_server_path(const ImageEngine& engine, std::string_view backend);

}  // namespace velmoran::imagegen
