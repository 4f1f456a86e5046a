// paths.h: the rules every project-relative path passes before a file is touched, and the few path
// operations the project commands share.
//
// Three forms of a path: canonical (every link resolved, by realpath), ordinary (what the store keeps
// and messages show; on Linux the same text) and relative text ("/"-joined names below the project).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/verbatim_path.h"

namespace velmoran::projects {

// The segments of a project-relative path, or the sentence that refuses it. The empty list is the
// project folder itself. The Windows name rules (device names, trailing dots) hold here too, so a
// project stays usable from every system it is checked out on.
Result<std::vector<std::string>> split_relative_path(std::string_view text);

// The canonical form of an existing file or folder inside `project` (itself canonical) that `text`
// names, or the sentence that refuses it.
Result<std::filesystem::path> check_read_path(const std::filesystem::path& project, std::string_view text);

// Whether `inner` is `outer` or lies below it, comparing whole components exactly. Both paths in the
// same form (canonical, as the callers give them).
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// `path` below `project` as "/"-joined names ("" for the project itself); a path outside gives its
// own names.
std::string relative_text(const std::filesystem::path& project, const std::filesystem::path& path);

// realpath: every link resolved. The error is the system's text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace velmoran::projects
