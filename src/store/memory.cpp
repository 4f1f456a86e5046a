/*
 * Prepares text for both sides of the memory store: what is saved is normalized and measured, and
 * what is searched for becomes a quoted FTS5 expression. Nothing here touches the database. The
 * caller in store.cpp takes an absent query as no results and skips the search.
 */
#include "store/memory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace velmoran::memory {

namespace {

bool is_letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Phrases are joined with OR, so matching one of them is enough. The term say "hi" is written as
// "say ""hi""".
void append_phrase(std::string& query, std::string_view text) {
    if (!query.empty()) query += " OR ";
    query += '"';
    for (char ch : text) {
        if (ch == '"') query += '"';
        // FTS5 reads the query up to a NUL; a separator keeps the rest of the phrase in it.
        query += ch == '\0' ? ' ' : ch;
    }
    query += '"';
}

}  // namespace

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    utf8::each_character(text, [&](UChar32, std::size_t, std::size_t) { ++count; });
    return count;
}

Result<std::string> normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    utf8::each_character(text, [&](UChar32 c, std::size_t start, std::size_t length) {
        // White space only sets a flag, written out before the next kept character, so leading and
        // trailing runs leave nothing. An ill-formed byte has a negative c and is kept as it is.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = !out.empty();
            return;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(start, length));
    });
    if (out.empty()) return fail("A memory can't be empty");
    // Measured after collapsing, so spare white space doesn't use up the limit.
    if (count_characters(out) > kMaxTextCharacters)
        return fail("A memory can be at most {} characters", kMaxTextCharacters);
    return out;
}

std::string letters_and_digits(std::string_view term) {
    std::string out;
    utf8::each_character(term, [&](UChar32 c, std::size_t start, std::size_t length) {
        if (c >= 0 && is_letter_or_digit(c)) out.append(term.substr(start, length));
    });
    return out;
}

std::optional<std::string> search_query(const std::vector<std::string>& terms) {
    std::string query;
    const std::size_t kept = std::min(terms.size(), kMaxSearchTerms);
    for (std::size_t i = 0; i < kept; ++i) {
        const std::string reduced = letters_and_digits(terms[i]);
        // A skipped term still takes one of the 32 places. The terms don't and -- give "don't" OR
        // "dont".
        if (reduced.empty()) continue;
        append_phrase(query, terms[i]);
        if (reduced != terms[i]) append_phrase(query, reduced);
    }
    if (query.empty()) return std::nullopt;
    return query;
}

// SQLite reads a negative LIMIT as no limit at all; here -1 becomes 1, and 900 becomes 50.
std::int64_t clamp_search_limit(std::int64_t limit) {
    return std::clamp(limit, kMinSearchLimit, kMaxSearchLimit);
}

}  // namespace velmoran::memory
