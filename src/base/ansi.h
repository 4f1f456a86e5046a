// ansi.h: removes terminal colour and cursor codes from program output. It keeps the running apps'
// namespace, where every reader of program output has always found it, but lives here because model
// servers, apps and runs all clean their output with it.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::project_apps {

// Removes terminal control sequences of the form ESC "[" [0-9;?]* [ -/]* [@-~]; nothing else changes.
std::string strip_ansi(std::string_view text);

}  // namespace velmoran::project_apps
