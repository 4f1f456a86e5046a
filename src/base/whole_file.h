// whole_file.h: a file written or read in one piece: the stored pictures, videos and documents.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace velmoran {

// Creates or truncates the file and writes every byte; the error is the system's text.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The whole file; the error is the system's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace velmoran
