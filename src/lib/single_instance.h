// single_instance.h: one running instance per app identifier. The instance holds a lock file and
// listens on a Unix socket, both in $XDG_RUNTIME_DIR (or, when that is unset, in a 0700 folder of
// our own under /tmp). A later launch connects to the socket and hands over its arguments, working
// folder and activation token, then ends; it creates no file while doing so.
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

// The running instance's hold. Releasing it (or destroying it) stops the listener, then removes the
// socket and the lock file, so an exit leaves nothing behind.
class InstanceLock {
public:
    // Takes the lock in `folder` for `app_id`; nullptr when another process holds it.
    static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::filesystem::path& folder,
                                                             std::string_view app_id);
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

// Becomes the running instance (the lock, not yet listening), or hands `launch` to the instance that
// runs and gives HandedOver. Fails when the lock is held but nobody answers on the socket for a few
// seconds (a velmoran-cli run, or an instance still starting), or when the folder is unusable.
Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_instance(std::string_view app_id,
                                                                               const SecondLaunch& launch);

// Takes the lock without handing anything over: velmoran-cli, which must never run beside the app.
// Gives nothing when another process holds it.
Result<std::unique_ptr<InstanceLock>> lock_instance(std::string_view app_id);

}  // namespace velmoran::lib
