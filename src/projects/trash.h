// trash.h: moving one file or folder to the desktop's Trash (the freedesktop Trash, through GIO), behind
// an interface so that tests can fail a chosen move.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace velmoran::project_changes {

// How messages name the place deleted items go to.
inline constexpr std::string_view kTrashPlace = "Trash";

class Trash {
public:
    virtual ~Trash() = default;
    // Moves the item at `full` (not followed when it is a link); the error is GIO's text.
    virtual Result<void> move(const std::filesystem::path& full) = 0;
};

// The user's Trash through g_file_trash. GLib reads HOME and XDG_DATA_HOME once per process.
Trash& system_trash();

}  // namespace velmoran::project_changes
