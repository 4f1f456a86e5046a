// page_server.cpp: the page check's file server.
#include "projects/page_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/alarm.h"
#include "http/listen.h"
#include "projects/apps.h"
#include "projects/files.h"
#include "projects/paths.h"
#include "url/url.h"

namespace velmoran::project_apps {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

struct TypeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr TypeRow kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
};
constexpr std::string_view kUnknownType = "application/octet-stream";

// The head as far as it has come: complete at its blank line or once it is long enough to answer from.
bool head_done(const std::string& head, std::size_t searched_from) {
    return head.find("\r\n\r\n", searched_from) != std::string::npos || head.size() >= kPageHeadCap;
}

// Appends a piece read and tells whether the head is done.
bool add_to_head(std::string& head, std::string_view piece) {
    // The blank line may straddle the previous piece; nothing before its last 3 bytes can hold it.
    const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(piece);
    return head_done(head, from);
}

// What a read of the head came to so far.
enum class HeadRead { Complete, Waiting, Closed };

// Takes what has arrived without waiting (the socket is in non-blocking mode): a request mostly comes
// with its connection, and then it is answered without a wake-up on the way.
HeadRead read_arrived(tcp::socket& connection, std::string& head) {
    std::array<char, kPageReadChunk> chunk;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = connection.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return HeadRead::Waiting;
        if (ec || n == 0) return HeadRead::Closed;
        if (add_to_head(head, std::string_view(chunk.data(), n))) return HeadRead::Complete;
    }
}

// The rest of a head begun in `head`. Nothing when the peer closes or a read fails first, also when the
// head limit cuts the read.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& connection, std::string head) {
    std::array<char, kPageReadChunk> chunk;
    try {
        for (;;) {
            auto [ec, n] =
                co_await connection.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return std::nullopt;
            if (add_to_head(head, std::string_view(chunk.data(), n))) co_return head;
        }
    } catch (const boost::system::system_error&) {
        co_return std::nullopt;
    }
}

// Sends what the socket takes at once; a failure other than a full buffer lands in `ec`.
std::size_t write_now(tcp::socket& connection, std::string_view bytes, boost::system::error_code& ec) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const std::size_t n = connection.write_some(asio::buffer(bytes.substr(sent)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            break;
        }
        if (ec) break;
        sent += n;
    }
    return sent;
}

struct RequestLine {
    std::string method;
    std::string path;  // the target before its first "?" or "#"
};

RequestLine request_line(std::string_view head) {
    const std::string text = utf8::lossy(head);
    std::string_view line(text);
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    RequestLine request;
    const std::size_t first = line.find(' ');
    request.method = std::string(line.substr(0, first));
    std::string_view target = "/";
    if (first != std::string_view::npos) {
        const std::string_view rest = line.substr(first + 1);
        target = rest.substr(0, rest.find(' '));
    }
    request.path = std::string(target.substr(0, target.find_first_of("?#")));
    return request;
}

// A file up to this size whose bytes are all in memory already is read where the request is answered:
// the hop to the blocking pool and back would cost more than the copy. Whatever would wait for the
// disk, and every larger file, is read on the pool.
constexpr std::uint64_t kInlineReadBytes = 256 * 1024;

// The whole file, read through one descriptor so that the size checked is the size of what is read;
// nothing when it is not a regular file of at most `limit` bytes. With `cached_only` no read waits for
// the disk (RWF_NOWAIT): nothing then also when one would, or the system cannot tell.
std::optional<std::string> read_whole_file(const fs::path& path, std::uint64_t limit, bool cached_only) {
    // Not waiting for the disk also means not waiting for a writer of a FIFO put in the file's place.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (cached_only ? O_NONBLOCK : 0)));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        iovec piece{bytes.data() + got, bytes.size() - got};
        const ssize_t n =
            ::preadv2(fd.get(), &piece, 1, static_cast<off_t>(got), cached_only ? RWF_NOWAIT : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // cut short while we read: serve what is there
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::string success_head(const fs::path& path, std::size_t length) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    head += content_type_for(path);
    head += "\r\nContent-Length: ";
    head += std::to_string(length);
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return head;
}

// The answer to one request line: the file, or the refusal.
asio::awaitable<std::string> answer_for(framework::Runtime& runtime, const fs::path& folder,
                                        RequestLine request) {
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) co_return std::string(kPageRefusal);
    auto file = serve_static_file(folder, request.path);
    if (!file) co_return std::string(kPageRefusal);
    // The metadata follows links; the read itself checks the size again on what it opened.
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (ec || size > kMaxServedBytes) co_return std::string(kPageRefusal);
    // A pointer, not a copy: g++ 12 destroys a lambda's captured objects twice inside a coroutine.
    const fs::path* path = &*file;
    auto bytes = read_whole_file(*file, kInlineReadBytes, true);
    if (!bytes)
        bytes = co_await runtime.blocking([path] { return read_whole_file(*path, kMaxServedBytes, false); });
    if (!bytes) co_return std::string(kPageRefusal);
    std::string answer = success_head(*file, bytes->size());
    if (!head_only) answer += *bytes;
    co_return answer;
}

}  // namespace

std::string_view content_type_for(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return kUnknownType;
    std::string extension = name.substr(dot + 1);
    if (!utf8::is_valid(extension)) return kUnknownType;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& row : kTypes)
        if (row.extension == extension) return row.type;
    return kUnknownType;
}

std::optional<fs::path> serve_static_file(const fs::path& folder, std::string_view target) {
    // The placeholder host takes whatever a target without a leading "/" starts with; only the path
    // that the address rules leave (dot segments resolved, backslashes as slashes) is looked up.
    auto address = url::parse("http://x" + std::string(target));
    if (!address || address->has_opaque_path()) return std::nullopt;
    std::string relative;
    for (const auto& segment : decode_path_segments(address->pathname())) {
        // A decoded NUL would end the name at the system call: "/.env%00.html" would open ".env".
        if (segment.find('\0') != std::string::npos) return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += segment;
    }
    fs::path candidate = folder;
    if (!relative.empty()) {
        auto resolved = projects::check_read_path(folder, relative);
        if (!resolved) return std::nullopt;
        candidate = std::move(*resolved);
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    const std::string name = utf8::lossy(candidate.filename().string());
    if (!fs::is_regular_file(candidate, ec) || projects::is_secret_file(name)) return std::nullopt;
    return candidate;
}

asio::awaitable<void> page_server_task(framework::Runtime& runtime, tcp::socket connection, fs::path folder) {
    const auto strand = co_await asio::this_coro::executor;
    const auto started = runtime.clock().steady_now();
    boost::system::error_code mode_failed;
    connection.non_blocking(true, mode_failed);
    if (mode_failed) co_return;
    std::string arrived;
    std::optional<std::string> head;
    switch (read_arrived(connection, arrived)) {
        case HeadRead::Complete:
            head = std::move(arrived);
            break;
        case HeadRead::Closed:
            co_return;  // closed unanswered
        case HeadRead::Waiting: {
            // The rest must come within the limit, counted from the connection's start.
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(runtime.clock().steady_now() - started);
            auto cut = std::make_shared<asio::cancellation_signal>();
            auto limit = framework::Alarm::start(strand, runtime.clock(), kPageHeadLimit - spent,
                                                 [cut] { cut->emit(asio::cancellation_type::terminal); });
            try {
                head =
                    co_await asio::co_spawn(strand, read_head(connection, std::move(arrived)),
                                            asio::bind_cancellation_slot(cut->slot(), asio::use_awaitable));
            } catch (...) {
                // cut off by the head limit
            }
            limit->call_off();
            if (!head) co_return;  // closed unanswered
            break;
        }
    }

    const std::string answer = co_await answer_for(runtime, folder, request_line(*head));
    boost::system::error_code ec;
    const std::size_t sent = write_now(connection, answer, ec);
    if (ec) co_return;
    if (sent < answer.size()) {
        auto [failed, written] =
            co_await asio::async_write(connection, asio::buffer(std::string_view(answer).substr(sent)),
                                       asio::as_tuple(asio::use_awaitable));
        if (failed) co_return;
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
    // What the peer still sends (the rest of an overlong head) is read off before the close.
    co_await http::linger(std::move(connection));
}

asio::awaitable<void> page_server_accept(framework::Runtime& runtime, tcp::acceptor listener,
                                         fs::path folder) {
    const auto executor = runtime.executor();
    for (;;) {
        auto [ec, connection] = co_await listener.async_accept(
            asio::any_io_executor(asio::make_strand(executor)), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        http::keep_from_children(connection.native_handle());
        const auto strand = connection.get_executor();
        asio::co_spawn(strand, page_server_task(runtime, std::move(connection), folder), asio::detached);
    }
    boost::system::error_code ignored;
    listener.close(ignored);
}

}  // namespace velmoran::project_apps
