// memory.h: the text rule of memories and the full-text query a memory search sends.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::memory {

// Characters (Unicode scalar values), not bytes: a memory in any script gets the same room.
inline constexpr std::size_t kMaxTextCharacters = 500;
// A search looks at this many terms; the rest are dropped before anything else.
inline constexpr std::size_t kMaxSearchTerms = 32;
inline constexpr std::int64_t kMinSearchLimit = 1;
inline constexpr std::int64_t kMaxSearchLimit = 50;
// A change to a memory that is not there (deleted meanwhile).
inline constexpr std::string_view kGoneText = "That memory no longer exists.";

// Joins runs of Unicode white space into one space and trims both ends; refuses an empty result and one
// longer than kMaxTextCharacters characters.
Result<std::string> normalize_text(std::string_view text);

// Unicode scalar values in valid UTF-8 text (an ill-formed byte counts as one).
std::size_t count_characters(std::string_view text);

// The term reduced to its alphabetic and numeric characters (the Alphabetic property and the
// Nd, Nl and No categories), in order.
std::string letters_and_digits(std::string_view term);

// The FTS5 query for a search, or none when no term holds a letter or digit. Each kept term is sent
// as a phrase exactly as given (inner quotes doubled, so nothing in it reads as query syntax), which
// matches what the tokenizer stored for "don't" or "e-mail"; when reducing it to letters and digits
// changes it, the reduced form is sent beside it, so a stored "dont" is found too.
std::optional<std::string> search_query(const std::vector<std::string>& terms);

// `limit` brought into kMinSearchLimit..kMaxSearchLimit.
std::int64_t clamp_search_limit(std::int64_t limit);

}  // namespace velmoran::memory
