// aws_event_stream.h: Bedrock's streamed answer (the AWS event-stream encoding: binary frames of
// headers and a JSON payload) turned into the "data:" lines the frontend reads for every provider.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoran::aws {

inline constexpr std::string_view kUnreadableStreamText = "Bedrock sent a stream the app can't read.";
// Bedrock's frames are far smaller; a larger length is a stream out of step, not a frame to wait for.
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

// The bytes of one answer that do not yet form a whole frame. Taken frames are skipped by an offset
// and the storage is compacted only once the skipped part outweighs the rest, so a long answer never
// costs a copy of its remainder per frame.
class FrameBuffer {
public:
    void append(std::string_view bytes);
    std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
    void consume(std::size_t n);

private:
    std::string bytes_;
    std::size_t start_ = 0;
};

// Appends `received` and returns one line "data: {json}\n\n" for every frame it completes (possibly
// none), or kUnreadableStreamText. The checksums are not verified: only the lengths are checked.
Result<std::string> read_event_stream(FrameBuffer& buffer, std::string_view received);

}  // namespace velmoran::aws
