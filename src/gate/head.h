// head.h: a client's request head as the gate reads it, and what the gate makes of it: a tunnel target
// or a plain request rewritten for the upstream server.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.h"

namespace velmoran::gate {

using Stream = boost::asio::ip::tcp::socket;

// One read of a request head takes at most this much.
inline constexpr std::size_t kReadPiece = 4096;
// A head whose blank line has not come once more than this has been buffered is given up.
inline constexpr std::size_t kHeadLimit = 16384;

// ---- the request head --------------------------------------------------------------------------

struct Head {
    // Up to and including the blank line, invalid UTF-8 replaced.
    std::string text;
    // What came after the blank line in the same reads: a body's start, or a tunnel's first bytes.
    std::string rest;
};

// The failure of read_head when the head grows past kHeadLimit; end of stream is asio::error::eof.
const boost::system::error_code& head_too_long();

// The head in `buffer`, once its blank line has come: nothing before 4 bytes, and none after the first
// CR LF CR LF searched from the start.
inline std::optional<Head> whole_head(std::string_view buffer) {
    if (buffer.size() < 4) return std::nullopt;
    const auto at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return Head{utf8::lossy(buffer.substr(0, at + 4)), std::string(buffer.substr(at + 4))};
}

// Reads one request head in reads of at most kReadPiece bytes, looking for the head after each read;
// `buffer` holds what earlier reads of the same head gave. No time limit of its own.
template <class AsyncStream>
boost::asio::awaitable<tl::expected<Head, boost::system::error_code>> read_head(AsyncStream& client,
                                                                                std::string buffer = {}) {
    for (;;) {
        const std::size_t had = buffer.size();
        buffer.resize(had + kReadPiece);
        auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(buffer.data() + had, kReadPiece),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        buffer.resize(had + n);
        if (ec) co_return tl::make_unexpected(ec);
        if (n == 0) co_return tl::make_unexpected(boost::system::error_code(boost::asio::error::eof));
        if (auto head = whole_head(buffer)) co_return std::move(*head);
        if (buffer.size() > kHeadLimit) co_return tl::make_unexpected(head_too_long());
    }
}

// A tunnel to the target exactly as the client wrote it (normally host:port).
struct Connect {
    std::string target;
    bool operator==(const Connect&) const = default;
};
// A plain request for the authority (host:port, the port 80 when the address has none, an IPv6 host
// in brackets) and the head to send it: origin-form request line, the proxy's own headers left out,
// and "Connection: close", so that one client connection carries one request.
struct Forward {
    std::string authority;
    std::string head;
    bool operator==(const Forward&) const = default;
};
using Request = std::variant<Connect, Forward>;

// Nothing when the head cannot be served: fewer than two spaces on the request line, or a request that
// is not CONNECT and whose target is not an absolute "http" address with a host.
std::optional<Request> parse_request(std::string_view head);

}  // namespace velmoran::gate
