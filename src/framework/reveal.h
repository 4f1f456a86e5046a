// reveal.h: showing a file or folder in the system's file manager, selected in the folder that holds
// it.
#pragma once
#include <chrono>
#include <filesystem>

#include "base/error.h"

namespace velmoran::framework {

// The file manager is asked on the calling thread (the IPC thread), so a bus that doesn't answer must
// not hold the commands behind it for long.
inline constexpr auto kRevealTimeout = std::chrono::milliseconds(2000);

// Asks the desktop's file manager (org.freedesktop.FileManager1.ShowItems) to show `target`; when none
// answers, opens the folder that holds it with GIO's default handler for folders, never the target
// itself. The error is GIO's text.
Result<void> reveal_with_system(const std::filesystem::path& target);

}  // namespace velmoran::framework
