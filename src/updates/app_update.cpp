#include "updates/app_update.h"

#include <system_error>

namespace velmoran::app_update {

namespace fs = std::filesystem;

std::optional<fs::path> bundle_of_executable(const fs::path& executable) {
    fs::path folder = executable;
    for (int level = 0; level < 3; ++level) {
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    if (!folder.has_relative_path() || folder.extension() != ".app") return std::nullopt;
    return folder;
}

std::optional<fs::path> bundle_path() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return std::nullopt;
    return bundle_of_executable(executable);
}

void clean_update_folders(const fs::path& bundle) {
    std::error_code ec;
    fs::remove_all(bundle / kStagingName, ec);
    if (fs::is_directory(bundle / kContentsName, ec)) fs::remove_all(bundle / kHoldingName, ec);
}

}  // namespace velmoran::app_update
