// apps.h: running apps of a project. For now the request-path decoding that the page-check server
// uses; their output is cleaned by strip_ansi (base/ansi.h).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::project_apps {

// The segments of a request path (starting with "/"), empty ones skipped, each percent-decoded on its
// own so that an encoded "/" stays inside its segment.
std::vector<std::string> decode_path_segments(std::string_view path);

}  // namespace velmoran::project_apps
