// page_server.h: the small file server a page check loads a project page from. It serves one folder on
// 127.0.0.1, read-only, GET and HEAD, one request per connection, for the few seconds a check lasts: no
// folder listings, no files whose names suggest secrets, nothing over 50 MiB, and every refusal the same
// fixed 404 answer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/runtime.h"

namespace velmoran::project_apps {

// A request head is read in pieces of this size until its blank line, or until this much has come (so
// never more than kPageHeadCap + kPageReadChunk - 1 bytes): then what came is taken as the head.
inline constexpr std::size_t kPageReadChunk = 4096;
inline constexpr std::size_t kPageHeadCap = 16'384;
// Counted from the connection's start: a program that connects and says nothing (or dribbles) holds a
// task only this long, so no connection outlives the check by more than that.
inline constexpr std::chrono::milliseconds kPageHeadLimit = std::chrono::seconds(10);
inline constexpr std::uint64_t kMaxServedBytes = 52'428'800;

// The one answer to everything the server does not serve (99 bytes).
inline constexpr std::string_view kPageRefusal =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 9\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Not found";

// The content type by the file name's extension (ASCII lower-cased; a name whose only dot leads has
// none). The server's own table: it differs from the app's asset types.
std::string_view content_type_for(const std::filesystem::path& path);

// The regular file a request path (the target before "?" or "#") names inside `folder` (canonical), a
// folder's "index.html" for a folder; nothing for anything outside the folder, in ".git", missing, not a
// regular file, or with a secret name.
std::optional<std::filesystem::path> serve_static_file(const std::filesystem::path& folder,
                                                       std::string_view target);

// Accepts connections on `listener` (bound by the caller) and answers each in a task of its own on the
// runtime's workers, until cancelled or an accept fails; the listener closes as the task ends.
// Connections accepted before that are answered to the end.
boost::asio::awaitable<void> page_server_accept(framework::Runtime& runtime,
                                                boost::asio::ip::tcp::acceptor listener,
                                                std::filesystem::path folder);

// Answers one request on `connection` and closes it. The head limit runs on the runtime's clock.
boost::asio::awaitable<void> page_server_task(framework::Runtime& runtime,
                                              boost::asio::ip::tcp::socket connection,
                                              std::filesystem::path folder);

}  // namespace velmoran::project_apps
