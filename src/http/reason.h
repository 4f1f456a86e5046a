// reason.h: the standard reason phrase of an HTTP status, for sentences and log lines that name a
// status the way a person reads it ("503 Service Unavailable").
#pragma once
#include <string>
#include <string_view>

namespace velmoran::http {

// The registered phrase of `status`, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);

// "{status} {phrase}", e.g. "404 Not Found" or "599 <unknown status code>".
std::string status_with_reason(int status);

}  // namespace velmoran::http
