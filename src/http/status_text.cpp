/*
 * Turns a failed answer's status and body into one sentence for the user. Both public wordings
 * rest on error_detail, which parses the body, picks out the message and cuts it to length.
 * provider_error puts a general text chosen by status in front of that detail, while hosted_error
 * prefers the detail by itself and adds a reset time if the body names one. Nothing is kept
 * between calls, and a body that can't be parsed just leaves the detail empty.
 */
#include "http/status_text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/white_space.h"
#include "json/reader.h"
#include "json/value.h"

namespace velmoran::cloud {

namespace {

constexpr std::string_view kKeyRefused = "The API key was refused (wrong, expired, or without access)";

// A body that is not JSON counts as null; an array stands for its first element, because some
// providers wrap their error object in a one-element list.
json::Value error_value(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return json::Value();
    if (parsed->is_array()) {
        const json::Array& items = parsed->as_array();
        // An empty list has no first element, so it counts as null too. The element is copied out
        // because `parsed` ends with this call.
        return items.empty() ? json::Value() : items.front();
    }
    return std::move(*parsed);
}

// Walks down one key at a time and gives null as soon as one is missing. The result points into
// `root`, so it must not outlive it.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &root;
    for (std::string_view key : keys) {
        at = at->get(key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

std::string string_at(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* at = at_path(root, keys);
    return at != nullptr && at->is_string() ? at->as_string() : std::string();
}

// The first string of "/error/message", "message" and "Message" (AWS writes the capital form).
std::string message_of(const json::Value& value) {
    // The order decides when several are present. A value that isn't a string is passed over:
    // {"message": 5, "Message": "No access"} gives "No access".
    for (auto path : {std::initializer_list<std::string_view>{"error", "message"},
                      std::initializer_list<std::string_view>{"message"},
                      std::initializer_list<std::string_view>{"Message"}}) {
        const json::Value* at = at_path(value, path);
        if (at != nullptr && at->is_string()) return at->as_string();
    }
    return {};
}

// The first `limit` characters (Unicode scalar values) of `text`.
std::string first_characters(std::string text, std::size_t limit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    // Moves on by whole characters, so the cut never splits one: of 400 two-byte letters with a
    // limit of 300, the first 600 bytes stay.
    for (std::size_t count = 0; count < limit && at < length; ++count)
        U8_FWD_1(bytes, at, length);
    text.resize(static_cast<std::size_t>(at));
    return text;
}

bool mentions_api_key(std::string_view detail) {
    std::string lower;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn the "I" of "API" into a dotless letter and the search would miss it.
    icu::UnicodeString::fromUTF8(icu::StringPiece(detail.data(), static_cast<std::int32_t>(detail.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower.find("api key") != std::string::npos;
}

// The ranges for 3xx and 5xx come first, then single codes; anything else, such as 418, gets the
// general text. `detail` matters for 400 alone.
std::string_view status_text(std::uint16_t status, std::string_view detail) {
    if (status >= 300 && status <= 399)
        return "The server sent the request somewhere else; enter its final address (redirects aren't "
               "followed, so keys stay with the address they were saved for)";
    if (status >= 500 && status <= 599) return "The provider is having problems; try again shortly";
    switch (status) {
        case 400:
            // The general text for 400 would send the user to another model when it is the key
            // that needs attention.
            if (mentions_api_key(detail)) return kKeyRefused;
            return "The provider rejected the request. Try again; if it happens again, start a new chat or "
                   "choose another model";
        case 401:
        case 403:
            return kKeyRefused;
        case 402:
            return "The account has no credit left";
        case 404:
            return "That model isn't available with this key";
        case 429:
            return "Too many requests or quota used up; wait a moment or check your plan";
        default:
            return "The provider returned an error";
    }
}

}  // namespace

std::string error_detail(std::string_view body) {
    const json::Value value = error_value(body);
    std::string message = message_of(value);

    // OpenRouter passes the upstream provider's own error body on as text. Only its message is taken,
    // one level deep: a raw text inside the raw text is not followed further.
    std::string raw;
    if (const json::Value* upstream = at_path(value, {"error", "metadata", "raw"});
        upstream != nullptr && upstream->is_string()) {
        raw = message_of(error_value(upstream->as_string()));
        // An upstream body without a message of its own is used as it stands: "timeout\n" becomes
        // "timeout".
        if (raw.empty()) raw = std::string(white_space::trim(upstream->as_string()));
    }

    std::string combined;
    // Equal texts are shown once; different ones are joined, as in "Provider returned error: Rate
    // limited".
    if (raw.empty() || raw == message)
        combined = std::move(message);
    else if (message.empty())
        combined = std::move(raw);
    else
        combined = fmt::format("{}: {}", message, raw);
    // The limit covers the joined text, so a long message leaves less room for the upstream one.
    return first_characters(std::move(combined), kMaxDetailCharacters);
}

std::optional<std::string> provider_error(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) return std::nullopt;
    const std::string detail = error_detail(body);
    const std::string_view text = status_text(status, detail);
    if (detail.empty()) return fmt::format("{} (HTTP {}).", text, status);
    return fmt::format("{} (HTTP {}): {}", text, status, detail);
}

// Only for failed answers: unlike provider_error it has no result for success and would word a 200
// as a failure too.
std::string hosted_error(std::uint16_t status, std::string_view body) {
    if (status == 401)
        return "Your sign-in has ended. Sign in again on the Account page to use hosted models.";
    const std::string detail = error_detail(body);
    const std::string unavailable =
        fmt::format("Hosted models aren't available right now (HTTP {}).", status);

    // The reset time is read from the top-level object only; a list is not unwrapped here.
    // {"message": "Quota used up.", "resetsAt": "tomorrow"} gives "Quota used up. It resets
    // tomorrow."
    auto parsed = json::parse(body);
    if (parsed && parsed->is_object()) {
        std::string resets = string_at(*parsed, {"resetsAt"});
        // Without a detail the sentence would start with a blank; the general text takes its place.
        if (!resets.empty())
            return fmt::format("{} It resets {}.", detail.empty() ? unavailable : detail, resets);
    }
    if (!detail.empty()) return detail;
    return unavailable;
}

}  // namespace velmoran::cloud
