// free_port.h: the local API server. For now only the free-port lookup that servers started by the
// app use for their command lines.
#pragma once
#include <cstdint>

#include "base/error.h"

namespace velmoran::local_api {

// A TCP port on 127.0.0.1 that was free a moment ago (never 0). The error is the system's text, such
// as "Too many open files (os error 24)".
Result<std::uint16_t> free_port();

}  // namespace velmoran::local_api
