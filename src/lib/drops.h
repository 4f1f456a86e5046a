// drops.h: files dropped on the main window become attachments, announced as "attachments-dropped".
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace velmoran::lib {

inline constexpr std::string_view kMainWebview = "main";
inline constexpr std::string_view kAttachmentsDroppedEvent = "attachments-dropped";

// The drop phase of a drag on the webview `label`: for "main" exactly, starts import_dropped_files
// with a copy of the paths and returns at once. Runs on the main thread, so it touches no file.
void on_files_dropped(framework::App& app, std::string_view label, std::vector<std::string> paths);

// Reads the first ten paths on a blocking thread and emits "attachments-dropped" with their records
// (an empty list for a drop without paths). When the blocking work fails as a whole nothing is sent.
boost::asio::awaitable<void> import_dropped_files(framework::App& app, std::vector<std::string> paths);

}  // namespace velmoran::lib
