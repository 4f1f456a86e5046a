/*
 * Repairs a path's text, then drops its verbatim prefix, if any.
 */
#include "base/verbatim_path.h"

#include <string_view>

#include "base/utf8.h"

namespace velmoran::projects {

std::string strip_verbatim_prefix(const std::filesystem::path& path) {
    constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
    std::string text = utf8::lossy(path.native());
    const std::string_view view(text);
    // Tested before the shorter prefix, which matches here too and would leave UNC\srv\a:
    // \\?\UNC\srv\a becomes \\srv\a.
    if (view.starts_with(kUncPrefix)) return "\\\\" + std::string(view.substr(kUncPrefix.size()));
    if (view.starts_with(kVerbatimPrefix)) return std::string(view.substr(kVerbatimPrefix.size()));
    return text;
}

}  // namespace velmoran::projects
