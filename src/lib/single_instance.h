// single_instance.h: one running instance per data folder. The instance holds a lock file beside its
// data folder (in the folder's real parent, named after it), so every process on one data folder meets
// there whatever its runtime folder, and listens on a Unix socket in $XDG_RUNTIME_DIR (or, when that
// is unset, in a 0700 folder of our own under /tmp) whose path it writes into the lock file. A later
// launch reads that path, connects and hands over its arguments, working folder and activation token,
// then ends; it creates no file while doing so.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmoran::lib {

// What a second launch hands over.
struct SecondLaunch {
    std::vector<std::string> args;  // the program's path first
    std::string cwd;
    // XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID of the second launch, so that the running window may
    // take the focus; empty when neither is set.
    std::string activation_token;
    bool operator==(const SecondLaunch&) const = default;
};

// The launch of this process as it would be handed over.
SecondLaunch this_launch(int argc, char** argv);

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path,
// otherwise /tmp/<app id>-<uid>, made 0700 and refused unless it is a real folder of ours that nobody
// else may enter.
Result<std::filesystem::path> instance_folder(std::string_view app_id);

// Where the instance of one data folder keeps its lock and socket.
struct InstancePlace {
    std::filesystem::path data_dir;     // the data folder's real path, symbolic links resolved
    std::filesystem::path lock_path;    // beside it: "<folder name>.lock"
    std::filesystem::path socket_path;  // in the runtime folder, named after the real path
};

// The place for `data_dir`, making the data folder's parent when it is missing (the data folder itself
// is left to the start-up, which takes over a former product's folder only when there is none).
Result<InstancePlace> instance_place(const std::filesystem::path& data_dir, std::string_view app_id);

// The running instance's hold. Releasing it (or destroying it) stops the listener, then removes the
// socket and the lock file, so an exit leaves nothing behind.
class InstanceLock {
public:
    // Takes the lock of `place`; nullptr when another process holds it.
    static Result<std::unique_ptr<InstanceLock>> try_acquire(const InstancePlace& place);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Accepts second launches from now on, handing each, in arrival order, to `on_launch` on the
    // listener's thread.
    Result<void> listen(std::function<void(SecondLaunch)> on_launch);
    // Idempotent; safe from any thread but the listener's.
    void release();

    const std::filesystem::path& socket_path() const { return socket_path_; }
    const std::filesystem::path& lock_path() const { return lock_path_; }

private:
    InstanceLock(std::filesystem::path lock_path, std::filesystem::path socket_path, UniqueFd lock_fd);
    void serve(std::function<void(SecondLaunch)> on_launch);

    std::filesystem::path lock_path_;
    std::filesystem::path socket_path_;
    UniqueFd lock_fd_;
    UniqueFd listen_fd_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::thread listener_;
    bool released_ = false;
};

struct HandedOver {};

// Becomes the running instance of `data_dir` (the lock, not yet listening), or hands `launch` to the
// instance that runs on it and gives HandedOver. Fails, naming the data folder, when the lock is held
// but nobody answers on the socket for a few seconds (a velmoran-cli run, or an instance still
// starting), or when the folders are unusable.
Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_instance(
    const std::filesystem::path& data_dir, std::string_view app_id, const SecondLaunch& launch);

// Takes the lock of `data_dir` without handing anything over: velmoran-cli, which must never run beside
// the app. Gives nothing when another process holds it.
Result<std::unique_ptr<InstanceLock>> lock_instance(const std::filesystem::path& data_dir,
                                                    std::string_view app_id);

}  // namespace velmoran::lib
