#include "runtime/mlx.h"

#include <string>

namespace velmoran::mlx {

Mlx::Mlx(const fs::path& runtime_dir) : folder_(runtime_dir / ("mlx-" + std::string(kPythonTag))) {}

bool supported() {
    // MLX needs Apple Silicon and macOS 14; no Linux computer has them, so nothing is asked.
    return false;
}

Result<void> prepare(Mlx&, Kind) {
    return fail(std::string(kGateSentence));
}

}  // namespace velmoran::mlx
