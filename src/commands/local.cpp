#include "commands/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/unique_fd.h"
#include "commands/blocking.h"
#include "base/utf8.h"
#include "runtime/gguf_header.h"

namespace velmoran::commands::local {

namespace rt = velmoran::runtime;
namespace fs = std::filesystem;

namespace {

// The folder whose entries each get a pair of their own. Matched exactly: "Models" is an ordinary
// folder.
constexpr std::string_view kModelsFolder = "models";

// Whether a listing may go through a link at the folder's own place.
enum class AtLink { Refuse, Follow };

// A listing of one folder. Inside the data folder links are never followed (a link that took a
// folder's place is not listed); the data folder itself may be a link, as when a user moved the app's
// data to a larger disk, and is followed.
class Listing {
public:
    explicit Listing(const std::string& path, AtLink at_link = AtLink::Refuse) {
        const int no_follow = at_link == AtLink::Follow ? 0 : O_NOFOLLOW;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC));
        if (!fd) return;
        dir_ = ::fdopendir(fd.get());
        if (dir_) (void)fd.release();
    }
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    bool open() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // The next entry other than "." and ".."; nullptr at the end or on a failed read.
    const dirent* next() {
        while (const dirent* entry = ::readdir(dir_)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") return entry;
        }
        return nullptr;
    }
    // Whether the entry is a folder itself (a link to one is not), asking the disk only when the
    // listing does not tell.
    bool is_folder(const dirent& entry) const {
        if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
        struct stat st {};
        return ::fstatat(fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

private:
    DIR* dir_ = nullptr;
};

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The sum of the lengths of everything below `folder` that is not a folder, depth first. The walk keeps
// its own stack, so a deep tree costs memory, never the thread's stack, and holds one listing open.
std::uint64_t folder_contents(std::string folder) {
    std::uint64_t total = 0;
    std::vector<std::string> pending;
    pending.push_back(std::move(folder));
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        Listing listing(current);
        if (!listing.open()) continue;
        while (const dirent* entry = listing.next()) {
            if (entry->d_type == DT_DIR) {
                pending.push_back(joined(current, entry->d_name));
                continue;
            }
            struct stat st {};
            if (::fstatat(listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(joined(current, entry->d_name));
            else
                total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

}  // namespace

boost::asio::awaitable<Result<RunningServer>> server_start(framework::App& app,
                                                           velmoran::models::ModelDirs& dirs,
                                                           Runtime& runtime, StartServer request,
                                                           std::string file) {
    // A named sink, not a temporary: g++ 12 destroys non-trivial temporaries of a co_await twice.
    rt::LoadProgressSink progress = [&app](const rt::ServerLoadProgress& payload) {
        (void)app.emit("server-progress", payload);
    };
    auto started = co_await rt::start_server(runtime, app.runtime(), dirs, std::move(request),
                                             std::move(file), std::move(progress));
    co_return started;
}

boost::asio::awaitable<std::vector<RunningServer>> servers_list(framework::App& app, Runtime& runtime) {
    auto listed = co_await rt::list_servers(runtime, app.runtime());
    co_return listed;
}

boost::asio::awaitable<void> server_stop(framework::App& app, Runtime& runtime, std::string role) {
    // The stop also ends a start of the role that is still loading: a stopped model must not come back.
    runtime.take_stop_generation(role);
    co_await rt::stop_server(runtime, app.runtime(), std::move(role));
}

boost::asio::awaitable<Result<void>> local_chat(framework::App& app, Runtime& runtime,
                                                CancelRegistry& cancels, std::string request_id,
                                                std::string role, json::Value body,
                                                framework::Channel on_chunk) {
    auto chatted = co_await rt::local_chat(runtime, app.runtime(), cancels, std::move(request_id),
                                           std::move(role), std::move(body), std::move(on_chunk));
    co_return chatted;
}

void local_chat_cancel(CancelRegistry& cancels, std::string request_id) {
    cancels.cancel(request_id);
}

boost::asio::awaitable<Result<velmoran::probe::HardwareProbe>> hardware_probe(
    framework::App& app, velmoran::models::ModelDirs& dirs) {
    // The work captures by reference only, into this frame, which outlives it: g++ 12 destroys the
    // captures of a lambda handed on through the blocking pool's co_await twice.
    const fs::path folder = dirs.app;
    auto work = [&folder] {
        std::error_code ec;
        fs::create_directories(folder, ec);  // a folder that can't be made still gets its probe
        return velmoran::probe::probe_hardware(folder);
    };
    auto pending = on_blocking_pool(app.runtime(), std::move(work));
    auto probed = co_await std::move(pending);
    co_return probed;
}

boost::asio::awaitable<Result<json::Value>> storage_usage(framework::App& app) {
    const fs::path folder = app.paths().data_dir;
    auto work = [&folder] {
        json::Array pairs;
        for (auto& [name, bytes] : measure_storage(folder))
            pairs.emplace_back(json::Array{json::Value(std::move(name)), json::Value(bytes)});
        return json::Value(std::move(pairs));
    };
    auto pending = on_blocking_pool(app.runtime(), std::move(work));
    auto measured = co_await std::move(pending);
    co_return measured;
}

std::vector<std::pair<std::string, std::uint64_t>> measure_storage(const fs::path& folder) {
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    const std::string top = folder.native();
    Listing listing(top, AtLink::Follow);
    if (!listing.open()) return pairs;
    while (const dirent* entry = listing.next()) {
        const std::string_view name = entry->d_name;
        const std::string path = joined(top, name);
        if (name != kModelsFolder || !listing.is_folder(*entry)) {
            pairs.emplace_back(utf8::lossy(name), path_size(path));
            continue;
        }
        Listing models(path);
        if (!models.open()) continue;
        while (const dirent* model = models.next()) {
            std::string label = "models/";
            utf8::append_lossy(label, model->d_name);
            pairs.emplace_back(std::move(label), path_size(joined(path, model->d_name)));
        }
    }
    return pairs;
}

std::uint64_t path_size(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    return folder_contents(path.native());
}

boost::asio::awaitable<Result<framework::RawBytes>> hf_gguf_header(Runtime& runtime, framework::App& app,
                                                                   std::string repo, std::string path) {
    auto head = co_await velmoran::models::fetch_gguf_header(runtime.options(), app.runtime(),
                                                             std::move(repo), std::move(path));
    if (!head) co_return fail(std::move(head.error()));
    framework::RawBytes reply;
    reply.data.assign(head->begin(), head->end());
    co_return reply;
}

}  // namespace velmoran::commands::local
