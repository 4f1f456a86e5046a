// gguf_header.h (models): the first 2 MiB of a GGUF file on Hugging Face, where the file's header
// (metadata and tensor table) lies, fetched with a ranged request before the user commits to the whole
// file. The bytes are handed on unread: the frontend parses the header.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/runtime.h"
#include "runtime/runtime.h"

namespace velmoran::models {

inline constexpr std::size_t kGgufHeaderBytes = 2'097'152;

// "https://{host}/{repo}/resolve/main/{path}" when `repo` is "owner/name" and `path` one to three
// segments ending ".gguf", every segment 1 to 128 of [A-Za-z0-9._-] not starting with "."; else none.
std::optional<std::string> hf_file_url(std::string_view repo, std::string_view path, std::string_view host);

// The file's first kGgufHeaderBytes (all of a shorter file), or the failure sentence. The body is read
// on a blocking thread of `threads`.
boost::asio::awaitable<Result<std::string>> fetch_gguf_header(const runtime::Options& options,
                                                              framework::Runtime& threads, std::string repo,
                                                              std::string path);

}  // namespace velmoran::models
