// search.h: the pieces of the passage search that shape its text: the full-text match expression made
// from the caller's terms, and the neighbour passages cut down to a hit's context.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::data::store {

// The most terms one search sends to the index; the rest are dropped.
inline constexpr std::size_t kMaxSearchTerms = 32;
// The most hits one search reads.
inline constexpr std::int64_t kMaxSearchHits = 20;
// Only this many of the best hits carry their neighbours' text.
inline constexpr std::size_t kHitsWithContext = 3;
// A hit stays only with at least this share of the best hit's score.
inline constexpr double kKeptScoreShare = 0.25;
// Characters of a neighbour kept before and after a hit.
inline constexpr std::size_t kBeforeCharacters = 400;
inline constexpr std::size_t kAfterCharacters = 700;

// Each usable term as one quoted phrase, joined with " OR "; empty when no term holds a letter or digit.
// Quotes (and NULs, where the index stops reading) become spaces, so no term reads as query syntax.
std::string match_expression(const std::vector<std::string>& terms);

// The indices of the hits that stay, best first as given: those with at least kKeptScoreShare of the
// first one's score (a NaN score never stays).
std::vector<std::size_t> kept_by_score(const std::vector<double>& scores);

// The end of the previous passage, from a line or sentence start where one falls in its last
// kBeforeCharacters characters.
std::string before_context(std::string_view text);
// The start of the next passage, cut at the last white space within its first kAfterCharacters.
std::string after_context(std::string_view text);

}  // namespace velmoran::data::store
