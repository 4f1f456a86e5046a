// guide.h: the project's guide for coding assistants, and the terminal window opened outside the app
// in the project folder.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmoran::projects {

inline constexpr std::string_view kGuideNames[] = {"AGENTS.md", "CLAUDE.md",
                                                   ".github/copilot-instructions.md"};
inline constexpr std::size_t kGuideBytes = 8192;

// The first guide file that reads as text, as its listed name and its text (cut to kGuideBytes on a
// character boundary, then "…"); nothing when none reads.
std::optional<std::pair<std::string, std::string>> guide_files(const std::filesystem::path& project);

// The terminal programs tried in order; the search path is the process's PATH unless given.
inline constexpr std::string_view kTerminalPrograms[] = {"x-terminal-emulator", "xterm"};

// Opens a terminal window in `folder` (canonical) that lives on after the app. Only the last
// program's failure is told: "The terminal couldn't open: {error}".
Result<void> open_terminal(const std::filesystem::path& folder,
                           std::optional<std::string_view> search_path = std::nullopt);

}  // namespace velmoran::projects
