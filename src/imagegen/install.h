// install.h: installing the image engine of one graphics backend. The backend's archives (the engine,
// and for CUDA the CUDA runtime beside it) come from the engine mirror, each streamed to disk through
// a SHA-256 that must match the catalogue's, and are unpacked into the backend's folder; the "ready-signed"
// marker, written last, makes the backend count as installed.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "imagegen/engine.h"
#include "json/record.h"

namespace velmoran::imagegen {

// The payload of "image-engine-progress".
struct ImageEngineProgress {
    std::string backend;
    std::string phase;  // "downloading", "extracting", "ready" or "failed"
    std::uint64_t received_bytes = 0;
    // The announced lengths of the answers so far; none once one announced none, and in "ready"/"failed".
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;  // only with "failed"
};

using ImageProgressSink = std::function<void(const ImageEngineProgress&)>;

// The archives of a backend, in download order; none for a text that names no backend.
std::optional<std::vector<std::string_view>> release_archives(std::string_view backend);

// The whole install: a text that names no backend fails at once, an installed backend answers at once
// (neither with an event); otherwise, under the install lock, the downloads, checks and unpacking,
// announced through `progress` and ended by exactly one "ready" or "failed" before the lock goes.
boost::asio::awaitable<Result<void>> ensure_engine(ImageEngine& engine, framework::Runtime& threads,
                                                   ImageProgressSink& progress, std::string backend);

}  // namespace velmoran::imagegen

template <>
struct velmoran::json::Describe<velmoran::imagegen::ImageEngineProgress> {
    using T = velmoran::imagegen::ImageEngineProgress;
    static constexpr auto record =
        json::record<T>("ImageEngineProgress", json::field("backend", &T::backend),
                        json::field("phase", &T::phase), json::field("receivedBytes", &T::received_bytes),
                        json::optional("totalBytes", &T::total_bytes), json::optional("error", &T::error));
};
