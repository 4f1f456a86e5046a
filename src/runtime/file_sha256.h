// file_sha256.h (models): the SHA-256 of a file on disk, read in 1 MiB pieces, for a downloaded model
// file and any other large download whose digest must match before it is used.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "framework/runtime.h"

namespace velmoran::models {

// A piece this size keeps the reads few on a multi-gigabyte file and the memory small.
inline constexpr std::size_t kDigestReadBytes = 1'048'576;

// The file's digest as 64 lower-case hexadecimal digits, or the operating system's text for a failed
// open or read. Blocking.
Result<std::string> file_sha256_blocking(const std::filesystem::path& path);

// The same on the blocking pool; a failure of the blocking thread itself gives its text.
boost::asio::awaitable<Result<std::string>> file_sha256(framework::Runtime& threads,
                                                        std::filesystem::path path);

}  // namespace velmoran::models
