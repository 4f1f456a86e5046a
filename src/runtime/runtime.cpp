#include "runtime/runtime.h"

#include "base/hex.h"
#include "base/thread_entry.h"

#include <sys/ioctl.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "proc/tree.h"
#include "runtime/builds.h"

namespace velmoran::runtime {

namespace {

constexpr std::size_t kKeyBytes = 24;

// The server programs of both engines, and what marks a Python process as one of our MLX servers.
constexpr std::string_view kImageServerName = "sd-server";
constexpr std::string_view kPythonPrefix = "python3";
constexpr std::string_view kMlxTextScript = "velmoran_mlx_lm.py";
constexpr std::string_view kMlxVisionModule = "mlx_vlm.server";
// What the kernel appends to /proc/PID/exe once the program's file was removed or replaced; a server
// whose engine was reinstalled since it started is still ours.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> read_exe(pid_t pid) {
    const std::string link = fmt::format("/proc/{}/exe", pid);
    char buffer[4096];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

std::vector<std::string> read_arguments(pid_t pid) {
    std::ifstream file(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, at, end - at);
        at = end + 1;
    }
    return args;
}

bool is_server_program(pid_t pid, const fs::path& exe) {
    const std::string name = exe.filename().native();
    if (name == kEngineExeName || name == kImageServerName) return true;
    if (!name.starts_with(kPythonPrefix)) return false;
    for (const auto& arg : read_arguments(pid))
        if (std::string_view(arg).ends_with(kMlxTextScript) || arg == kMlxVisionModule) return true;
    return false;
}

// Whether `path` lies below `root`, compared component by component and byte for byte: a folder that
// merely starts with the same letters ("runtime-old") is not inside.
bool lies_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

std::optional<pid_t> parse_pid(std::string_view name) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The executable of a left-over server under `root`, or none.
std::optional<std::string> orphan_exe(pid_t pid, const fs::path& root) {
    auto exe = read_exe(pid);
    if (!exe || !lies_inside(*exe, root) || !is_server_program(pid, *exe)) return std::nullopt;
    return exe;
}

}  // namespace

// ---- options ------------------------------------------------------------------------------------

Options Options::built_in(const std::optional<fs::path>& resource_dir) {
    Options options;
    options.catalogue = Catalogue::built_in();
    options.mirror_base = std::string(built_in_mirror_base());
    if (resource_dir) options.crt_folder = *resource_dir / "crt";
    options.preview_prefix = VELMORAN_PREVIEW_DECODER_PREFIX;
    return options;
}

// ---- log tail -----------------------------------------------------------------------------------

void LogTail::push(std::string line) {
    auto locked = lines_.lock();
    if (!locked) return;
    (*locked)->push_back(std::move(line));
    while ((*locked)->size() > kMaxLines)
        (*locked)->pop_front();
}

std::size_t LogTail::watch_pipe(UniqueFd probe) {
    pipes_.at(watched_).probe = std::move(probe);
    return watched_++;
}

bool LogTail::caught_up() const {
    for (std::size_t i = 0; i < watched_; ++i) {
        const PipeWatch& pipe = pipes_[i];
        if (!pipe.probe) continue;
        // The pipe first, then the reader: a reader seen waiting after an empty pipe has emitted every
        // line it read before the look.
        int pending = 0;
        if (::ioctl(pipe.probe.get(), FIONREAD, &pending) != 0) continue;
        if (pending != 0 || !pipe.waiting.load()) return false;
    }
    return true;
}

std::optional<std::vector<std::string>> LogTail::lines() {
    auto locked = lines_.lock();
    if (!locked) return std::nullopt;
    return std::vector<std::string>((*locked)->begin(), (*locked)->end());
}

// ---- the state ----------------------------------------------------------------------------------

Runtime::Runtime(fs::path runtime_dir, fs::path logs_dir, std::shared_ptr<http::Client> http, Options options)
    : runtime_dir_(std::move(runtime_dir)),
      logs_dir_(std::move(logs_dir)),
      http_(std::move(http)),
      options_(std::move(options)),
      mlx_(runtime_dir_) {}

Result<std::shared_ptr<Runtime>> Runtime::create(const fs::path& data_dir, Options options) {
    http::ClientOptions client;
    client.connect = std::chrono::seconds(20);
    // Each request sets the limits it needs; a model server's answer may stream for as long as it likes.
    client.read_silence = std::nullopt;
    client.total = std::nullopt;
    client.extra_ca_pem = options.extra_ca_pem;
    auto http = http::Client::create(std::move(client));
    if (!http) return fail("http client");
    return std::make_shared<Runtime>(data_dir / "runtime", data_dir / "logs", std::move(*http),
                                     std::move(options));
}

std::uint64_t Runtime::next_generation(std::string_view role) {
    std::lock_guard lock(generations_mutex_);
    return ++generations_[std::string(role)];
}

bool Runtime::start_is_current(std::string_view role, std::uint64_t generation) {
    std::lock_guard lock(generations_mutex_);
    auto at = generations_.find(std::string(role));
    return at != generations_.end() && at->second == generation;
}

void Runtime::take_stop_generation(std::string_view role) {
    std::lock_guard lock(generations_mutex_);
    const std::string key(role);
    stop_generations_[key] = ++generations_[key];
}

std::uint64_t Runtime::begin_start(std::string_view role, std::string_view model_id) {
    std::lock_guard lock(generations_mutex_);
    const std::string key(role);
    const std::uint64_t generation = ++generations_[key];
    pending_starts_[key] = PendingStart{generation, std::string(model_id)};
    return generation;
}

void Runtime::end_start(std::string_view role, std::uint64_t generation) {
    std::lock_guard lock(generations_mutex_);
    auto at = pending_starts_.find(std::string(role));
    // A later start of the role has put its own record there; that one is still loading.
    if (at != pending_starts_.end() && at->second.generation == generation) pending_starts_.erase(at);
}

std::vector<std::string> Runtime::stop_starts_of_model(std::string_view model_id) {
    std::lock_guard lock(generations_mutex_);
    std::vector<std::string> roles;
    for (const auto& [role, start] : pending_starts_) {
        std::uint64_t& latest = generations_[role];
        // A start that a newer one or a stop already superseded gives up by itself.
        if (start.model_id != model_id || start.generation != latest) continue;
        stop_generations_[role] = ++latest;
        roles.push_back(role);
    }
    return roles;
}

bool Runtime::stopped_since(std::string_view role, std::uint64_t generation) {
    std::lock_guard lock(generations_mutex_);
    auto at = stop_generations_.find(std::string(role));
    if (at == stop_generations_.end() || at->second <= generation) return false;
    return generations_[std::string(role)] == at->second;
}

// ---- helpers ------------------------------------------------------------------------------------

std::string random_key() {
    return hex::random(kKeyBytes);
}

std::size_t kill_orphan_servers(const fs::path& runtime_dir) {
    std::error_code ec;
    fs::path root = fs::canonical(runtime_dir, ec);
    if (ec) root = runtime_dir;

    std::size_t killed = 0;
    fs::directory_iterator it("/proc", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto pid = parse_pid(it->path().filename().native());
        if (!pid) continue;
        auto exe = orphan_exe(*pid, root);
        if (!exe) continue;
        // Hold the process first, then look again: if the number was taken over meanwhile, the second look
        // sees the newcomer, and the signal can only ever reach the process the handle holds.
        UniqueFd pidfd(proc_tree::pidfd_open(*pid));
        if (!pidfd) continue;
        auto again = orphan_exe(*pid, root);
        if (!again || *again != *exe) continue;
        if (proc_tree::pidfd_send_signal(pidfd.get(), SIGKILL) == 0) ++killed;
    }
    return killed;
}

Result<void> spawn_engine_cleanup(fs::path runtime_dir) {
    try {
        std::thread([folder = std::move(runtime_dir)] {
            velmoran::threads::enter(nullptr);
            prune_old_engines(folder);
        }).detach();
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return {};
}

}  // namespace velmoran::runtime
