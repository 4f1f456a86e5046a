// copy.cpp: test copies of a project.
#include "projects/copy.h"

namespace velmoran::project_copy {

std::vector<std::string_view> split_path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

}  // namespace velmoran::project_copy
