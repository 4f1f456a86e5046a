// dialogs.h: the file dialogs that commands open. Each shows the dialog and suspends the calling task until
// the user closes it; no thread waits meanwhile. They never fail: a cancelled dialog, and one that could
// not be shown, both give none.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "framework/app.h"
#include "framework/dialogs.h"

namespace velmoran::commands {

// An open dialog that allows several files; the paths in the order the dialog reports them.
boost::asio::awaitable<std::optional<std::vector<std::filesystem::path>>> pick_files_dialog(
    framework::App& app, framework::DialogRequest request);

boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder_dialog(
    framework::App& app, framework::DialogRequest request);

boost::asio::awaitable<std::optional<std::filesystem::path>> save_file_dialog(
    framework::App& app, framework::DialogRequest request);

}  // namespace velmoran::commands
