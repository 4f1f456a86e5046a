// mlx.h: MLX models, which run in a Python environment of their own on a Mac with Apple Silicon. This
// build runs on Linux, where the gate in front of that environment is closed without a check: nothing
// is downloaded, installed or started, and every preparation fails with the gate sentence.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/async_mutex.h"
#include "base/error.h"
#include "json/record.h"

namespace velmoran::mlx {

namespace fs = std::filesystem;

// The two kinds of MLX model: text models (mlx-lm) and models that read images (mlx-vlm).
enum class Kind { Text, Vision };

// The release tag of the Python build the environment would be made from; it names the folder.
inline constexpr std::string_view kPythonTag = "20261009";
inline constexpr std::string_view kGateSentence =
    "MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or newer.";

// The MLX part of the runtime: the environment's folder and the lock that lets one preparation run at
// a time. Nothing here opens the folder.
class Mlx {
public:
    // The folder <runtime_dir>/mlx-<tag>; computed, not created.
    explicit Mlx(const fs::path& runtime_dir);
    Mlx(const Mlx&) = delete;
    Mlx& operator=(const Mlx&) = delete;

    const fs::path& folder() const { return folder_; }
    AsyncMutex& prepare_lock() { return prepare_lock_; }

private:
    fs::path folder_;
    AsyncMutex prepare_lock_;
};

// Whether MLX models can run on this computer: never on Linux.
bool supported();

// Makes the environment of `kind` ready. Here the gate is closed: it fails with kGateSentence at once,
// taking no lock and touching no file.
Result<void> prepare(Mlx& mlx, Kind kind);

// Whether the environment of a kind is ready. Without a Mac it never is.
inline bool is_ready(Kind) {
    return false;
}

}  // namespace velmoran::mlx

template <>
struct velmoran::json::Describe<velmoran::mlx::Kind> {
    using K = velmoran::mlx::Kind;
    static constexpr auto enumeration =
        json::enumeration<K>("Kind", json::unit("text", K::Text), json::unit("vision", K::Vision));
};
