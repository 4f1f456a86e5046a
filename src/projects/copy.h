// copy.h: test copies of a project. For now only the path split the copy check relies on.
#pragma once
#include <string_view>
#include <vector>

namespace velmoran::project_copy {

// The segments of a path cut at "/" and "\" alike, empty ones dropped; views into `path`.
std::vector<std::string_view> split_path_segments(std::string_view path);

}  // namespace velmoran::project_copy
