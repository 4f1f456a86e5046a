// downloads.h (models): model downloads. A download is one task per model that fetches the request's
// files into the model's folder, each first as "<name>.part", resumed from that file's length with a
// range request, checked against its declared size and digest, and only then moved to its name. The
// `downloads` state records which models are downloading and carries each task's control cell, through
// which a pause or a cancel reaches the transfer.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "runtime/model_folders.h"
#include "runtime/runtime.h"

namespace velmoran::models {

struct DownloadFile {
    std::string name;
    std::string url;
    std::uint64_t size_bytes = 0;  // 0: no declared size
    std::optional<std::string> sha256;
};

struct DownloadRequest {
    std::string model_id;
    std::vector<DownloadFile> files;
    // Stands for the digest of the only file of a one-file request that gives none of its own.
    std::optional<std::string> sha256;
};

// The payload of "download-progress".
struct ModelDownloadProgress {
    std::string model_id;
    std::string state;  // "downloading", "verifying", "paused", "failed", "cancelled" or "done"
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;  // only with "failed"
};

using DownloadSink = std::function<void(const ModelDownloadProgress&)>;

enum Control : std::uint8_t { kRun = 0, kPause = 1, kCancel = 2 };
using ControlCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// The managed state `downloads`: one control cell per model whose download task runs.
class Downloads {
public:
    // False also once the map is poisoned.
    bool contains(std::string_view model_id);
    // Stores `value` into the model's cell; nothing without an entry or once poisoned.
    void signal(std::string_view model_id, std::uint8_t value);
    // A new cell (value kRun) for the model; none when the model already has one; "busy" once poisoned.
    Result<std::optional<ControlCell>> enter(const std::string& model_id);
    // Drops the model's entry; it stays once the map is poisoned.
    void leave(std::string_view model_id);
    // Pauses every running download (the exit's step: the parts stay for a resume); whether any runs.
    bool pause_all();

private:
    Guarded<std::map<std::string, ControlCell, std::less<>>> cells_;
};

// The request's refusal, in the order the checks run: "invalid model", "invalid file name: {name}",
// "downloads are only allowed from {host}: {url}". `preview_prefix` is the one other address prefix a
// file with its own digest may come from; an empty one matches nothing.
Result<void> check_request(const DownloadRequest& request, std::string_view hf_host,
                           std::string_view preview_prefix);

// Everything a download task needs beside its request. The references outlive every task: they are
// managed states of the app, whose runtime ends its tasks before the states go.
struct DownloadContext {
    runtime::Runtime& runtime;  // the settings (pins, trusted certificates, waits)
    framework::Runtime& threads;
    Downloads& downloads;
    DownloadSink emit;
};

// The task body: fetches the files into `folder`, ends the model's entry in `context.downloads`, then
// emits the final event ("done", "paused", "failed" or, after removing the folder, "cancelled").
boost::asio::awaitable<void> download_task(DownloadContext context, std::filesystem::path folder,
                                           DownloadRequest request, ControlCell control);

}  // namespace velmoran::models

template <>
struct velmoran::json::Describe<velmoran::models::DownloadFile> {
    using T = velmoran::models::DownloadFile;
    static constexpr auto record =
        json::record<T>("DownloadFile", json::field("name", &T::name), json::field("url", &T::url),
                        json::field("sizeBytes", &T::size_bytes), json::defaulted("sha256", &T::sha256));
};

template <>
struct velmoran::json::Describe<velmoran::models::DownloadRequest> {
    using T = velmoran::models::DownloadRequest;
    static constexpr auto record =
        json::record<T>("DownloadRequest", json::field("modelId", &T::model_id),
                        json::field("files", &T::files), json::optional("sha256", &T::sha256));
};

template <>
struct velmoran::json::Describe<velmoran::models::ModelDownloadProgress> {
    using T = velmoran::models::ModelDownloadProgress;
    static constexpr auto record =
        json::record<T>("ModelDownloadProgress", json::field("modelId", &T::model_id),
                        json::field("state", &T::state), json::field("receivedBytes", &T::received_bytes),
                        json::field("totalBytes", &T::total_bytes), json::optional("error", &T::error));
};
