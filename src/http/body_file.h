// body_file.h: an answer's body streamed into an open file, piece by piece, on a blocking thread. The
// caller decides between pieces: how long a silence may last before it is asked, whether to stop at a
// piece before it is written, and what to make of each written piece (progress, a digest).
//
// Nothing of the body is held beyond the piece in hand: the client pauses the transfer once
// ClientOptions::max_buffered_bytes wait unread, so a slow disk queues no memory.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace velmoran::http {

// The Content-Length of `head` as a number; none when it is missing or not a plain decimal.
std::optional<std::uint64_t> content_length(const Head& head);

// Writes all of `bytes` to `fd`, again after an interrupted or partial write; the error is the
// operating system's text.
Result<void> write_all(int fd, std::string_view bytes);

enum class BodyStep { Go, Stop };

struct BodyToFile {
    // The longest wait for the next piece before `idle` is asked what to do.
    Millis wait = std::chrono::seconds(60);
    // No piece within `wait`: Go waits again, Stop ends the copy as stopped.
    std::function<BodyStep()> idle;
    // A piece arrived and is about to be written: Stop ends the copy without writing it. Empty: Go.
    std::function<BodyStep()> arrived;
    // A piece was written whole.
    std::function<void(std::string_view piece)> written;
};

enum class BodyEnd {
    Complete,  // the body ended and every piece is in the file
    Stopped,   // `idle` or `arrived` said Stop; the transfer is left to the caller
    Failed,    // the body ended with an error; the transfer's failure() says which
};

// Copies the transfer's body into `fd` until it ends, fails or the caller stops it. The error is the
// operating system's text for a failed write. Blocking: run it on the blocking pool.
Result<BodyEnd> body_to_file(Transfer& transfer, int fd, const BodyToFile& how);

}  // namespace velmoran::http
