#include "lib/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/thread_entry.h"

namespace velmoran::lib {

namespace fs = std::filesystem;

namespace {

// The hand-over message: this tag, then the token, the working folder and each argument, every field
// ended by a zero byte. Arguments can't hold zero bytes, so no escaping is needed.
constexpr std::string_view kTag = "velmoran-launch-1";
// A command line is far smaller; anything longer is not one of ours.
constexpr std::size_t kMaxMessage = 256 * 1024;
// A sender that goes quiet mid-message must not hold up the launches behind it.
constexpr int kReadTimeoutMs = 2000;
// The instance holding the lock may still be starting: it listens only once it is up.
constexpr auto kClaimPatience = std::chrono::seconds(5);
constexpr auto kClaimRetry = std::chrono::milliseconds(50);
// sockaddr_un holds 108 bytes with the terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path);

std::string encode(const SecondLaunch& launch) {
    std::string out;
    auto field = [&](std::string_view text) {
        out.append(text);
        out.push_back('\0');
    };
    field(kTag);
    field(launch.activation_token);
    field(launch.cwd);
    for (const auto& a : launch.args)
        field(a);
    return out;
}

std::optional<SecondLaunch> decode(std::string_view message) {
    std::vector<std::string_view> fields;
    while (!message.empty()) {
        auto end = message.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // a cut-off message
        fields.push_back(message.substr(0, end));
        message.remove_prefix(end + 1);
    }
    if (fields.size() < 3 || fields[0] != kTag) return std::nullopt;
    SecondLaunch launch;
    launch.activation_token = fields[1];
    launch.cwd = fields[2];
    for (std::size_t i = 3; i < fields.size(); ++i)
        launch.args.emplace_back(fields[i]);
    return launch;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= kMaxSocketPath)
        return fail("the instance socket path is too long ({} bytes): {}", path.native().size(),
                    path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Two data folders of one app may share a runtime folder; each instance's socket is named after its
// own folder's real path so neither takes the other's.
std::string socket_name(const fs::path& real_data_dir, std::string_view app_id) {
    constexpr std::size_t kNameBytes = 8;  // 64 bits tell a user's data folders apart
    return fmt::format("{}-{}.sock", app_id,
                       hex::encode(sha256::digest(real_data_dir.native()).substr(0, kNameBytes)));
}

// The socket that the holder of the lock wrote into the lock file; the place's own when the file is
// missing or holds nothing usable (a holder that is still starting, or the tool, which never listens).
fs::path holders_socket(const InstancePlace& place) {
    UniqueFd fd(::open(place.lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return place.socket_path;
    char buffer[kMaxSocketPath];
    ssize_t n;
    do
        n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || buffer[0] != '/' || static_cast<std::size_t>(n) >= sizeof buffer) return place.socket_path;
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// Hands the launch over; true when the running instance took it.
bool hand_over(const fs::path& socket_path, const SecondLaunch& launch) {
    auto address = socket_address(socket_path);
    if (!address) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    if (!send_all(fd.get(), encode(launch))) return false;
    ::shutdown(fd.get(), SHUT_WR);
    char reply[3];
    ssize_t n;
    do
        n = ::recv(fd.get(), reply, sizeof reply, 0);
    while (n < 0 && errno == EINTR);
    return n == 3 && std::string_view(reply, 3) == "ok\n";
}

}  // namespace

SecondLaunch this_launch(int argc, char** argv) {
    SecondLaunch launch;
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    std::error_code ec;
    launch.cwd = fs::current_path(ec).string();
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            launch.activation_token = value;
            break;
        }
    }
    return launch;
}

Result<fs::path> instance_folder(std::string_view app_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime);
    fs::path folder = fs::path("/tmp") / fmt::format("{}-{}", app_id, ::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create {}: {}", folder.string(), os_error_text(errno));
    // Someone else may have made it first, to catch our socket: accept only a folder of ours.
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return fail("cannot inspect {}: {}", folder.string(), os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("{} is not a private folder of this user", folder.string());
    return folder;
}

InstanceLock::InstanceLock(fs::path lock_path, fs::path socket_path, UniqueFd lock_fd)
    : lock_path_(std::move(lock_path)), socket_path_(std::move(socket_path)), lock_fd_(std::move(lock_fd)) {}

InstanceLock::~InstanceLock() {
    release();
}

Result<InstancePlace> instance_place(const fs::path& data_dir, std::string_view app_id) {
    // When this fails, opening the lock file says why in its own words.
    std::error_code ec;
    fs::create_directories(data_dir.parent_path(), ec);
    // Resolved, so that a data folder reached through a symbolic link and the same folder named
    // directly share one lock.
    fs::path real = fs::weakly_canonical(data_dir, ec);
    if (ec) return fail("cannot resolve {}: {}", data_dir.string(), ec.message());
    if (real.filename().empty()) real = real.parent_path();  // a trailing slash
    InstancePlace place;
    place.data_dir = real;
    place.lock_path = real.parent_path() / (real.filename().string() + ".lock");
    place.socket_path = TRY(instance_folder(app_id)) / socket_name(real, app_id);
    return place;
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const InstancePlace& place) {
    TRY(socket_address(place.socket_path));
    for (;;) {
        UniqueFd fd(::open(place.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail("cannot open {}: {}", place.lock_path.string(), os_error_text(errno));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return nullptr;
            return fail("cannot lock {}: {}", place.lock_path.string(), os_error_text(errno));
        }
        // The holder before us removes the file on release; if we locked a file that is no longer
        // the one at the path, try again with the new one.
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0 || ::stat(place.lock_path.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev)
            continue;
        // A later launch may have another runtime folder: the lock file tells it where our socket is.
        const std::string& socket = place.socket_path.native();
        if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), socket.data(), socket.size(), 0) < 0)
            return fail("cannot write {}: {}", place.lock_path.string(), os_error_text(errno));
        return std::unique_ptr<InstanceLock>(
            new InstanceLock(place.lock_path, place.socket_path, std::move(fd)));
    }
}

Result<void> InstanceLock::listen(std::function<void(SecondLaunch)> on_launch) {
    auto address = TRY(socket_address(socket_path_));
    // Holding the lock, any socket file there is left from an instance that did not exit cleanly.
    ::unlink(socket_path_.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("cannot create the instance socket: {}", os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot bind {}: {}", socket_path_.string(), os_error_text(errno));
    ::chmod(socket_path_.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0)
        return fail("cannot listen on {}: {}", socket_path_.string(), os_error_text(errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail("cannot create a pipe: {}", os_error_text(errno));
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    listen_fd_ = std::move(fd);
    listener_ =
        std::thread([this, on_launch = std::move(on_launch)]() mutable {
            velmoran::threads::enter("instance listener");
            serve(std::move(on_launch));
        });
    return {};
}

void InstanceLock::serve(std::function<void(SecondLaunch)> on_launch) {
    for (;;) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        // Only our own user may hand over a launch.
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
            peer.uid != ::getuid())
            continue;
        timeval timeout{kReadTimeoutMs / 1000, (kReadTimeoutMs % 1000) * 1000};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string message;
        char buffer[4096];
        bool complete = false;
        while (message.size() <= kMaxMessage) {
            ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(got));
        }
        if (!complete || message.size() > kMaxMessage) continue;
        auto launch = decode(message);
        if (!launch) continue;
        (void)send_all(client.get(), "ok\n");
        client.reset();
        if (on_launch) on_launch(std::move(*launch));
    }
}

void InstanceLock::release() {
    if (released_) return;
    released_ = true;
    if (listener_.joinable()) {
        (void)!::write(wake_write_.get(), "x", 1);
        listener_.join();
    }
    if (listen_fd_) {
        listen_fd_.reset();
        ::unlink(socket_path_.c_str());
    }
    // Removed while still locked, so a new instance never takes a lock on a file that is going away
    // unnoticed (it checks that the file it locked is still the one at the path).
    ::unlink(lock_path_.c_str());
    lock_fd_.reset();
}

Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_instance(const fs::path& data_dir,
                                                                               std::string_view app_id,
                                                                               const SecondLaunch& launch) {
    const InstancePlace place = TRY(instance_place(data_dir, app_id));
    auto give_up = std::chrono::steady_clock::now() + kClaimPatience;
    for (;;) {
        // Asking the socket first keeps a second launch from creating any file.
        if (hand_over(holders_socket(place), launch)) return HandedOver{};
        auto lock = TRY(InstanceLock::try_acquire(place));
        if (lock) return std::variant<std::unique_ptr<InstanceLock>, HandedOver>(std::move(lock));
        if (std::chrono::steady_clock::now() >= give_up)
            return fail("another Velmoran process is using {} and does not answer", place.data_dir.string());
        std::this_thread::sleep_for(kClaimRetry);
    }
}

Result<std::unique_ptr<InstanceLock>> lock_instance(const fs::path& data_dir, std::string_view app_id) {
    return InstanceLock::try_acquire(TRY(instance_place(data_dir, app_id)));
}

}  // namespace velmoran::lib
