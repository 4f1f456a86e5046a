// verbatim_path.h: the ordinary form of a project path. It belongs to the project workspace, but the
// store keeps project paths in this form and lies below it, so it lives here for both.
#pragma once
#include <filesystem>
#include <string>

namespace velmoran::projects {

// The path as text (characters that are not UTF-8 replaced) without a "\\?\" or "\\?\UNC\" prefix;
// the UNC form keeps its two leading backslashes.
std::string strip_verbatim_prefix(const std::filesystem::path& path);

}  // namespace velmoran::projects
