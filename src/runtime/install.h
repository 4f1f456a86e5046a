// install.h: installing the llama.cpp engine of one backend. The archives the frontend names
// are downloaded from the engine mirror, each streamed to disk through a SHA-256 that must match the
// catalogue's, unpacked into the build folder, and the engine is proven to start before the
// "ready-signed" marker makes the build count as installed.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "runtime/runtime.h"

namespace velmoran::runtime {

// The payload of "runtime-progress".
struct RuntimeProgress {
    std::string backend;
    std::string phase;  // "downloading", "extracting", "ready" or "failed" ("installing" is the MLX part's)
    std::uint64_t received_bytes = 0;
    // The announced lengths of the archives started so far; none once one answer announced none.
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;  // only with "failed"
};

using ProgressSink = std::function<void(const RuntimeProgress&)>;

// The whole install: the request checked ("invalid runtime request", no event), an installed engine
// returned at once (no event), then under the runtime's install lock the download, check, unpacking
// and version check, announced through `progress` and ended by exactly one "ready" or "failed" event
// before the lock is released. Gives the path of the installed llama-server or the failure sentence.
// `threads` runs the file work and the children off the async workers and gives the event clock.
boost::asio::awaitable<Result<std::filesystem::path>> install_engine(Runtime& runtime,
                                                                     framework::Runtime& threads,
                                                                     ProgressSink progress,
                                                                     std::string backend,
                                                                     std::vector<std::string> assets);

}  // namespace velmoran::runtime

template <>
struct velmoran::json::Describe<velmoran::runtime::RuntimeProgress> {
    using T = velmoran::runtime::RuntimeProgress;
    static constexpr auto record =
        json::record<T>("RuntimeProgress", json::field("backend", &T::backend),
                        json::field("phase", &T::phase), json::field("receivedBytes", &T::received_bytes),
                        json::optional("totalBytes", &T::total_bytes), json::optional("error", &T::error));
};
