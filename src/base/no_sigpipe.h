// no_sigpipe.h: writing to a pipe whose reader may be gone, without the signal that would end the app.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace velmoran {

// The app keeps SIGPIPE's default action, which would end it when a child that is gone is written to:
// the signal is blocked around the write, and a SIGPIPE that the write raised is taken back, so the
// write fails with EPIPE instead. One write(2): it may write less than asked.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace velmoran
