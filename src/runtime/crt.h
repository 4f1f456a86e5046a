// crt.h: the installation's own C runtime files, copied beside an engine before it runs.
//
// A file that came with the engine's archive is never overwritten; every file the app supplied is named
// in "crt-from-app.txt" in the engine's folder, so a later version of it (another size) replaces the
// earlier one. Nothing here reports anything: a problem means that less, or nothing, is copied.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmoran::runtime {

inline constexpr std::string_view kCrtListName = "crt-from-app.txt";

// Copies the entries of `source_folder` that the engine folder of `engine_exe` lacks, or that the app
// supplied earlier in another size, when the engine is an x86-64 ELF program. No source folder (the
// packages ship none) does nothing.
void provide_crt(const std::filesystem::path& engine_exe,
                 const std::optional<std::filesystem::path>& source_folder);

}  // namespace velmoran::runtime
