// status_text.h: the sentence a user reads when a model provider, or the account website, answers
// with a status outside 200-299. Pure functions of the status and the body; they never fail.
//
// Kept apart from the rest of the cloud module because the account client words its own failed
// answers with hosted_error, and the cloud module in turn uses the account client.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::cloud {

// The provider's own message picked out of an error body ("/error/message", "message" or "Message",
// combined with the upstream error in "/error/metadata/raw"), at most kMaxDetailCharacters
// characters; empty when the body holds none.
inline constexpr std::size_t kMaxDetailCharacters = 300;
std::string error_detail(std::string_view body);

// "{text} (HTTP {status}): {detail}" or "{text} (HTTP {status})." for a status outside 200-299;
// none for a 2xx status.
std::optional<std::string> provider_error(std::uint16_t status, std::string_view body);

// The account website's failed answer: the sign-in text for 401, the detail with the quota's reset
// time, the detail alone, or "Hosted models aren't available right now (HTTP {status}).".
std::string hosted_error(std::uint16_t status, std::string_view body);

}  // namespace velmoran::cloud
