// project_apps.h: running apps of a project. For now the output cleaning and the request-path
// decoding that the page-check server uses.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::project_apps {

// Removes terminal control sequences of the form ESC "[" [0-9;?]* [ -/]* [@-~]; nothing else changes.
std::string strip_ansi(std::string_view text);

// The segments of a request path (starting with "/"), empty ones skipped, each percent-decoded on its
// own so that an encoded "/" stays inside its segment.
std::vector<std::string> decode_path_segments(std::string_view path);

}  // namespace velmoran::project_apps
