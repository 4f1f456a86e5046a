// apps.cpp: running apps of a project.
#include "projects/apps.h"

#include "base/percent.h"

namespace velmoran::project_apps {

std::vector<std::string> decode_path_segments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = path.empty() ? 0 : 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start)
            segments.push_back(commands::documents::decode_name_header(path.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

}  // namespace velmoran::project_apps
