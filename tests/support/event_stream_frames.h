// event_stream_frames.h: AWS event-stream frames as Bedrock writes them, for the fakes of the tests
// and benchmarks. Written here from the wire format, apart from the reader under test.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::testing {

// The CRC-32 (IEEE) of the frames' two checksums.
inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((v >> shift) & 0xFF);
}

// One header of the string type (7).
inline std::string string_header(std::string_view name, std::string_view value) {
    std::string out;
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(7);
    out += static_cast<char>((value.size() >> 8) & 0xFF);
    out += static_cast<char>(value.size() & 0xFF);
    out += value;
    return out;
}

// A frame with both checksums. `grows` is how many bytes longer the payload becomes on its way out (a
// peer's stamp in place of its placeholder): the lengths count them, and the closing checksum, which
// no reader verifies, is then that of the bytes before.
inline std::string frame(std::string_view headers, std::string_view payload, std::size_t grows = 0) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(16 + headers.size() + payload.size() + grows));
    put_be32(out, static_cast<std::uint32_t>(headers.size()));
    put_be32(out, crc32(std::string_view(out).substr(0, 8)));
    out += headers;
    out += payload;
    put_be32(out, crc32(out));
    return out;
}

// An event frame of `type` with a JSON payload, its headers as Bedrock sends them.
inline std::string event_frame(std::string_view type, std::string_view payload, std::size_t grows = 0) {
    return frame(string_header(":event-type", type) + string_header(":content-type", "application/json") +
                     string_header(":message-type", "event"),
                 payload, grows);
}

}  // namespace velmoran::testing
