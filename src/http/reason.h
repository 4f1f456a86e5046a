// reason.h: a status the way a person reads it ("503 Service Unavailable"), for sentences and log
// lines; the phrases come from the one table in reason_phrase.h.
#pragma once
#include <string>

namespace velmoran::http {

// "{status} {phrase}", e.g. "404 Not Found" or "599 <unknown status code>".
std::string status_with_reason(int status);

}  // namespace velmoran::http
