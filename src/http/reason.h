// reason.h: a status the way a person reads it ("503 Service Unavailable"), for sentences and log
// lines that name one.
#pragma once
#include <string>

namespace velmoran::http {

// "{status} {phrase}", e.g. "404 Not Found", or "599 <unknown status code>" for a code without one.
std::string status_with_reason(int status);

}  // namespace velmoran::http
