// failure_text.h: the sentence a user reads when an HTTP exchange fails.
#pragma once
#include <string>
#include <string_view>

#include "http/client.h"

namespace velmoran::web {

// `subject` ("Couldn't reach the provider") followed directly by the reason for `failure`, phrased as
// advice. The failure's own description and its address never appear in the sentence.
std::string network_error_text(std::string_view subject, const http::Failure& failure);

// The same for a body that ended with an error: the transfer's own failure, else a plain body failure.
std::string body_error_text(std::string_view subject, const http::Transfer& transfer);

}  // namespace velmoran::web
