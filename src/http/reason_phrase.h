// reason_phrase.h: the standard reason phrase of an HTTP status, the one table the app's servers use
// for their status lines and their request logs.
#pragma once
#include <optional>
#include <string_view>

namespace velmoran::http {

// "Not Found" for 404, "Service Unavailable" for 503, ...; none for a status HTTP gives no phrase.
std::optional<std::string_view> reason_phrase(int status);

}  // namespace velmoran::http
