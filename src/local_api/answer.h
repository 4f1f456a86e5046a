// answer.h: one answer of the local API as the server writes it: a status, headers, and a body that
// is either whole or a stream the server pulls piece by piece.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::local_api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, the name compared without regard to ASCII case.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);

// What a stream gives the server each time it is asked: bytes to send, the end of the body, or a cut
// (the answer stops without a proper end, so the client sees an incomplete body).
struct Piece {
    enum class Kind { Bytes, End, Cut };
    Kind kind = Kind::End;
    std::string bytes;
};

class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Waits for the next piece. Dropping the stream mid-answer is how the server says the client left.
    virtual boost::asio::awaitable<Piece> next() = 0;
    // The bytes of a piece once written, for a stream that reuses its buffers.
    virtual void spent(std::string&& bytes) { (void)bytes; }
};

struct Answer {
    std::uint16_t status = 200;
    HeaderList headers;  // Content-Length and Transfer-Encoding are the server's
    std::string body;
    std::unique_ptr<BodyStream> stream;  // when set, `body` is unused

    // Replaces every header of that name, or adds it.
    void set_header(std::string_view name, std::string value);
};

}  // namespace velmoran::local_api
