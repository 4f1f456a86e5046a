#include "runtime/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/ascii_case.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "http/body_file.h"
#include "http/client.h"
#include "runtime/file_sha256.h"
#include "web/failure_text.h"

namespace velmoran::models {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Shorter addresses cannot hold a host, "/resolve/" and a file name.
constexpr std::size_t kMinUrlBytes = 23;
// The frontend redraws its bar often enough at this pace, and a fast line doesn't flood the page.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// The site answers a large file with a redirect to its storage; a few hops are normal.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kStartSubject = "The download couldn't start";
constexpr std::string_view kBodySubject = "The download stopped";
constexpr std::string_view kStalled =
    "The connection stopped sending data. Retry continues from where it stopped.";

bool url_accepted(const DownloadFile& file, std::string_view hf_host, std::string_view preview_prefix) {
    std::string_view url = file.url;
    if (url.size() < kMinUrlBytes) return false;
    if (url.find("..") != url.npos || url.find('?') != url.npos || url.find('#') != url.npos) return false;
    const std::string site = fmt::format("https://{}/", hf_host);
    if (url.starts_with(site) && url.find("/resolve/") != url.npos) return true;
    return !preview_prefix.empty() && url.starts_with(preview_prefix) && file.sha256.has_value();
}

std::uint64_t length_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

enum class Ending { Done, Paused, Failed, Cancelled };

// One running download: its counters, its client and its way of reporting.
struct Run {
    Run(DownloadContext& context, const std::string& model_id, const ControlCell& control)
        : context(context), model_id(model_id), control(control) {}

    DownloadContext& context;
    const std::string& model_id;
    const ControlCell& control;
    std::shared_ptr<http::Client> client;
    std::uint64_t total = 0;
    std::uint64_t finished = 0;  // declared sizes of the files in place
    std::uint64_t received = 0;  // of the current part
    SteadyTime last_event{};
    std::string error;

    std::uint64_t progress() const { return finished + received; }
    void emit(std::string state) {
        context.emit({model_id, std::move(state), progress(), total, std::nullopt});
    }
    Ending failed(std::string sentence) {
        error = std::move(sentence);
        return Ending::Failed;
    }
};

http::Request file_request(const Run& run, const DownloadFile& file, std::uint64_t offset) {
    http::Request request;
    request.url = file.url;
    request.pins = run.context.runtime.options().pins;
    if (offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    return request;
}

// The answer to resume `file` from `offset`, or from 0 when the server can't or won't resume there.
// Lowers `offset` to where the answer's body really starts.
asio::awaitable<Result<std::shared_ptr<http::Transfer>>> open_file(Run& run, const DownloadFile& file,
                                                                   std::uint64_t& offset) {
    for (;;) {
        http::Request request = file_request(run, file, offset);
        http::RedirectPolicy policy{kMaxRedirects, {}};
        auto opened = co_await run.client->open(std::move(request), std::move(policy));
        if (!opened) co_return fail(web::network_error_text(kStartSubject, opened.error()));
        std::shared_ptr<http::Transfer> transfer = std::move(*opened);
        const http::Head& head = transfer->head();
        if (offset > 0 && head.status == 416) {
            offset = 0;
            continue;
        }
        if (!head.success()) co_return fail("Download failed (HTTP {})", head.status);
        if (offset > 0 && head.status != 206) offset = 0;
        // A partial answer from anywhere but our offset would splice foreign bytes into the part, and
        // without a digest the size check alone would let them pass: fetch the file whole instead.
        if (offset > 0) {
            auto range = head.header("Content-Range");
            if (!range || !range->starts_with(fmt::format("bytes {}-", offset))) {
                transfer.reset();
                offset = 0;
                continue;
            }
        }
        co_return transfer;
    }
}

// Streams the answer into the part file on a blocking thread, stopping for a pause, a cancel or a
// silence longer than the stall limit.
asio::awaitable<Ending> transfer_file(Run& run, http::Transfer& transfer, int fd) {
    const auto& waits = run.context.runtime.options().download_waits;
    framework::Runtime& threads = run.context.threads;
    std::optional<Ending> stopped;
    bool stalled = false;
    SteadyTime last_data = std::chrono::steady_clock::now();

    auto control_says = [&]() -> http::BodyStep {
        switch (run.control->load()) {
            case kPause:
                stopped = Ending::Paused;
                return http::BodyStep::Stop;
            case kCancel:
                stopped = Ending::Cancelled;
                return http::BodyStep::Stop;
            default:
                return http::BodyStep::Go;
        }
    };
    http::BodyToFile how;
    how.wait = waits.piece;
    how.idle = [&] {
        if (control_says() == http::BodyStep::Stop) return http::BodyStep::Stop;
        if (std::chrono::steady_clock::now() - last_data < waits.stall) return http::BodyStep::Go;
        stalled = true;
        return http::BodyStep::Stop;
    };
    how.arrived = [&] {
        last_data = std::chrono::steady_clock::now();
        return control_says();
    };
    how.written = [&](std::string_view piece) {
        run.received += piece.size();
        const SteadyTime now = threads.clock().steady_now();
        if (now - run.last_event < kProgressInterval) return;
        run.emit("downloading");
        run.last_event = now;
    };
    auto pump = [&] { return http::body_to_file(transfer, fd, how); };
    auto end = co_await threads.blocking(pump);
    if (!end) co_return run.failed("Could not write the file: " + end.error().message);
    if (stopped) co_return *stopped;
    if (stalled) co_return run.failed(std::string(kStalled));
    if (*end == http::BodyEnd::Failed) co_return run.failed(web::body_error_text(kBodySubject, transfer));
    co_return Ending::Done;
}

std::optional<std::string> expected_digest(const DownloadRequest& request, const DownloadFile& file) {
    if (file.sha256) return file.sha256;
    if (request.files.size() == 1) return request.sha256;
    return std::nullopt;
}

asio::awaitable<Ending> fetch_file(Run& run, const fs::path& folder, const DownloadRequest& request,
                                   const DownloadFile& file) {
    const fs::path dest = folder / file.name;
    std::error_code ec;
    if (fs::is_regular_file(dest, ec) && (file.size_bytes == 0 || length_of(dest) == file.size_bytes)) {
        run.finished += file.size_bytes;
        co_return Ending::Done;
    }
    const fs::path part = folder / (file.name + ".part");
    const std::uint64_t have = length_of(part);
    std::uint64_t offset = file.size_bytes != 0 && have > file.size_bytes ? 0 : have;
    run.received = offset;

    if (file.size_bytes == 0 || offset != file.size_bytes) {
        auto opened = co_await open_file(run, file, offset);
        if (!opened) co_return run.failed(std::move(opened.error().message));
        std::shared_ptr<http::Transfer> transfer = std::move(*opened);
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
        UniqueFd fd(::open(part.c_str(), flags, 0644));
        if (!fd) co_return run.failed(os_error_text(errno));
        run.received = offset;
        const Ending ending = co_await transfer_file(run, *transfer, fd.get());
        // Dropping the answer ends a transfer that was stopped half-way.
        transfer.reset();
        // The data is written straight to the file, so closing it is the only flush there is.
        const bool closed = ::close(fd.release()) == 0;
        if (ending != Ending::Done) co_return ending;
        if (!closed) co_return run.failed(os_error_text(errno));
    }

    if (file.size_bytes != 0 && run.received != file.size_bytes)
        co_return run.failed(fmt::format("{} is incomplete ({} of {} bytes); try again", file.name,
                                         run.received, file.size_bytes));
    if (auto expected = expected_digest(request, file)) {
        run.emit("verifying");
        if (const auto& seam = run.context.runtime.options().before_digest) seam();
        auto digest = co_await file_sha256(run.context.threads, part);
        // A cancel during the hashing may have removed the part already (a model deletion does):
        // that is the cancel's ending, not a failed read.
        if (run.control->load() == kCancel) co_return Ending::Cancelled;
        if (!digest) co_return run.failed(std::move(digest.error().message));
        if (!ascii::equal_ignoring_case(*digest, *expected)) {
            fs::remove(part, ec);
            co_return run.failed(fmt::format(
                "{} is corrupted (checksum mismatch) and was removed; download it again", file.name));
        }
    }
    // A cancel that came while the file was hashed is honoured here, before the file becomes a model:
    // its caller was told the download would go.
    if (run.control->load() == kCancel) co_return Ending::Cancelled;
    fs::rename(part, dest, ec);
    if (ec) co_return run.failed(os_error_text(ec.value()));
    run.finished += file.size_bytes;
    run.received = 0;
    co_return Ending::Done;
}

asio::awaitable<Ending> fetch_all(Run& run, const fs::path& folder, const DownloadRequest& request) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return run.failed(os_error_text(ec.value()));
    http::ClientOptions options;
    options.connect = std::chrono::seconds(20);
    options.read_silence = std::nullopt;
    options.total = std::nullopt;
    options.extra_ca_pem = run.context.runtime.options().extra_ca_pem;
    auto client = http::Client::create(std::move(options));
    if (!client) co_return run.failed(std::move(client.error().message));
    run.client = std::move(*client);
    // One interval in the past, so the first piece is shown at once.
    run.last_event = run.context.threads.clock().steady_now() - kProgressInterval;
    for (const auto& file : request.files) {
        const Ending ending = co_await fetch_file(run, folder, request, file);
        if (ending != Ending::Done) co_return ending;
    }
    co_return Ending::Done;
}

}  // namespace

bool Downloads::contains(std::string_view model_id) {
    auto locked = cells_.lock();
    return locked && (*locked)->contains(model_id);
}

void Downloads::signal(std::string_view model_id, std::uint8_t value) {
    auto locked = cells_.lock();
    if (!locked) return;
    auto at = (*locked)->find(model_id);
    if (at != (*locked)->end()) at->second->exchange(value);
}

Result<std::optional<ControlCell>> Downloads::enter(const std::string& model_id) {
    auto locked = cells_.lock();
    if (!locked) return fail("busy");
    auto [at, inserted] = (*locked)->try_emplace(model_id);
    if (!inserted) return std::optional<ControlCell>{};
    at->second = std::make_shared<std::atomic<std::uint8_t>>(kRun);
    return std::optional<ControlCell>(at->second);
}

void Downloads::leave(std::string_view model_id) {
    auto locked = cells_.lock();
    if (!locked) return;
    auto at = (*locked)->find(model_id);
    if (at != (*locked)->end()) (*locked)->erase(at);
}

bool Downloads::pause_all() {
    auto locked = cells_.lock();
    if (!locked) return false;
    for (auto& [id, cell] : **locked)
        cell->exchange(kPause);
    return !(*locked)->empty();
}

Result<void> check_request(const DownloadRequest& request, std::string_view hf_host,
                           std::string_view preview_prefix) {
    if (!safe_name(request.model_id) || request.files.empty()) return fail("invalid model");
    auto named = [&](auto pred) { return std::ranges::any_of(request.files, pred); };
    const bool safetensors =
        named([](const DownloadFile& f) { return f.name == "config.json"; }) &&
        named([](const DownloadFile& f) { return std::string_view(f.name).ends_with(".safetensors"); });
    for (const auto& file : request.files) {
        if (!is_model_file(file.name) && !(safetensors && is_side_file(file.name)))
            return fail("invalid file name: {}", file.name);
        if (!url_accepted(file, hf_host, preview_prefix))
            return fail("downloads are only allowed from {}: {}", hf_host, file.url);
    }
    return {};
}

asio::awaitable<void> download_task(DownloadContext context, fs::path folder, DownloadRequest request,
                                    ControlCell control) {
    Run run{context, request.model_id, control};
    for (const auto& file : request.files)
        run.total += file.size_bytes;
    const Ending ending = co_await fetch_all(run, folder, request);
    run.client.reset();

    context.downloads.leave(request.model_id);
    ModelDownloadProgress last{request.model_id, "", run.progress(), run.total, std::nullopt};
    switch (ending) {
        case Ending::Done:
            last.state = "done";
            last.received_bytes = run.total;
            break;
        case Ending::Paused:
            last.state = "paused";
            break;
        case Ending::Failed:
            last.state = "failed";
            last.error = std::move(run.error);
            break;
        case Ending::Cancelled: {
            std::error_code ignored;
            // remove_all unlinks a linked folder itself and never descends through it.
            fs::remove_all(folder, ignored);
            last.state = "cancelled";
            last.received_bytes = 0;
            break;
        }
    }
    context.emit(last);
}

}  // namespace velmoran::models
