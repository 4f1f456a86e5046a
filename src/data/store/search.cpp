// search.cpp: the passage search: ranked full-text hits within the chosen datasets and documents, weak
// hits cut, and the best hits shown with a piece of the passages around them.
#include "data/store/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/store/import.h"
#include "data/store/store.h"
#include "store/memory.h"

namespace velmoran::data::store {

namespace {

using velmoran::store::Statement;

// The byte offset at which each character of `text` starts, and its code point (negative for a byte
// that does not start well-formed UTF-8, which no class test accepts).
struct Character {
    std::size_t at;
    std::int32_t code;
};

// The offsets let the context functions count in characters yet cut the string at a byte where a
// character starts.
std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    utf8::each_character(text, [&](std::int32_t code, std::size_t at, std::size_t) { out.push_back({at, code}); });
    return out;
}

// An empty list gives an empty string; SQLite accepts the resulting "IN ()" and treats it as
// false, so one of the two lists may be empty.
std::string join_ids(const std::vector<std::int64_t>& ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// Position and score serve only the ranking and the context; callers get just the record.
struct Hit {
    PassageHit record;
    std::int64_t position = 0;
    double score = 0;
};

// Hits come back best first, which kept_by_score relies on. The limit applies here, before weak
// hits are cut, so a search can return fewer than the limit even when more passages match.
Result<std::vector<Hit>> ranked_hits(Connection& c, const std::vector<std::int64_t>& datasets,
                                     const std::vector<std::int64_t>& documents, const std::string& match,
                                     std::int64_t limit) {
    // Only integers are spliced in, rendered here; the terms go in as a parameter.
    const std::string sql = fmt::format(
        "SELECT p.position, p.document_id, d.name, p.page, d.unit, p.text, bm25(x_passages_fts, 1.0, 0.5) "
        "FROM x_passages_fts f JOIN x_passages p ON p.id = f.rowid JOIN x_documents d ON d.id = p.document_id "
        "WHERE x_passages_fts MATCH ?1 AND (d.dataset_id IN ({}) OR d.id IN ({})) "
        "ORDER BY bm25(x_passages_fts, 1.0, 0.5) LIMIT ?2",
        join_ids(datasets), join_ids(documents));
    auto stmt = TRY(c.prepare_once(sql));
    stmt.bind(1, match).bind(2, limit);
    std::vector<Hit> hits;
    while (TRY(stmt.step())) {
        Hit hit;
        hit.position = TRY(stmt.required_int64(0));
        hit.record.document_id = TRY(stmt.required_int64(1));
        hit.record.document = TRY(stmt.required_text(2));
        hit.record.page = TRY(page_number(stmt, 3));
        hit.record.unit = stmt.optional_text(4);
        hit.record.text = TRY(stmt.required_text(5));
        // bm25 is smaller for better matches; the score turns that round.
        hit.score = -stmt.f64(6);
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The scores are copied out first because the hits are then moved from. The kept indexes rise, so
// the ranking survives and each hit is moved at most once.
std::vector<Hit> cut_weak(std::vector<Hit> hits) {
    std::vector<double> scores;
    for (const Hit& hit : hits)
        scores.push_back(hit.score);
    std::vector<Hit> kept;
    for (std::size_t i : kept_by_score(scores))
        kept.push_back(std::move(hits[i]));
    return kept;
}

// Names the page only when it differs from the hit's: a neighbour on page 4 beside a hit on page 5
// gives "(page 4) ".
std::string page_prefix(const std::optional<std::uint32_t>& neighbour, const std::optional<std::uint32_t>& hit) {
    if (!neighbour || neighbour == hit) return {};
    return fmt::format("(page {}) ", *neighbour);
}

struct Neighbour {
    std::optional<std::uint32_t> page;
    std::string text;
};

// No row is a normal result, as before the first passage or after the last, and gives an empty
// optional instead of an error.
Result<std::optional<Neighbour>> neighbour(Connection& c, std::int64_t document_id, std::int64_t position) {
    auto stmt = TRY(c.prepare("SELECT page, text FROM x_passages WHERE document_id = ?1 AND position = ?2"));
    stmt.bind(1, document_id).bind(2, position);
    if (!TRY(stmt.step())) return std::optional<Neighbour>();
    Neighbour out;
    out.page = TRY(page_number(stmt, 0));
    out.text = TRY(stmt.required_text(1));
    return std::optional<Neighbour>(std::move(out));
}

// Only the first kHitsWithContext hits gain context; later ones stay in the list without it.
Result<void> add_context(Connection& c, std::vector<Hit>& hits) {
    const auto kept_at = [&](std::int64_t document_id, std::int64_t position, std::size_t below) {
        for (std::size_t j = 0; j < std::min(below, hits.size()); ++j)
            if (hits[j].record.document_id == document_id && hits[j].position == position) return true;
        return false;
    };
    for (std::size_t i = 0; i < std::min(kHitsWithContext, hits.size()); ++i) {
        Hit& hit = hits[i];
        const std::int64_t document_id = hit.record.document_id;
        // A passage shown higher up is not repeated as this one's context.
        const std::int64_t before = hit.position - 1;
        // Only better ranked hits are checked here. If passage 5 ranks above passage 4, hit 5
        // still shows the end of 4 as its lead-in.
        if (before >= 0 && !kept_at(document_id, before, i)) {
            if (auto found = TRY(neighbour(c, document_id, before)))
                hit.record.before = page_prefix(found->page, hit.record.page) + "\u2026" + before_context(found->text);
        }
        const std::int64_t after = hit.position + 1;
        // The following passage is checked against the whole list, even hits too low to get
        // context themselves. In the case above, hit 4 therefore does not repeat the start of 5.
        if (!kept_at(document_id, after, hits.size())) {
            if (auto found = TRY(neighbour(c, document_id, after)))
                hit.record.after = page_prefix(found->page, hit.record.page) + after_context(found->text) + "\u2026";
        }
    }
    return {};
}

}  // namespace

// Each term becomes a quoted FTS5 phrase, so words such as AND or a "*" inside it are not read as
// operators. The terms tax and due date give "tax" OR "due date".
std::string match_expression(const std::vector<std::string>& terms) {
    std::string out;
    // The cap counts terms before any are skipped, so an empty term among the first ones uses up a
    // place.
    const std::size_t kept = std::min(terms.size(), kMaxSearchTerms);
    for (std::size_t i = 0; i < kept; ++i) {
        if (terms[i].empty()) continue;
        std::string copy = terms[i];
        // A quote inside a term would end the phrase early, so it becomes a space.
        std::replace(copy.begin(), copy.end(), '"', ' ');
        std::replace(copy.begin(), copy.end(), '\0', ' ');
        // A term with no letters or digits is dropped. If all are, the result is empty, and
        // search_passages must not run it as a query.
        if (memory::letters_and_digits(copy).empty()) continue;
        if (!out.empty()) out += " OR ";
        out += '"';
        out += copy;
        out += '"';
    }
    return out;
}

// Expects the scores best first, since the first one sets the bar. With a share of 0.5, scores of
// 8, 5 and 3 give a threshold of 4 and keep indexes 0 and 1.
std::vector<std::size_t> kept_by_score(const std::vector<double>& scores) {
    std::vector<std::size_t> kept;
    if (scores.empty()) return kept;
    const double threshold = kKeptScoreShare * scores.front();
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] >= threshold) kept.push_back(i);  // false for a NaN on either side
    return kept;
}

// Keeps the end of the passage, at most kBeforeCharacters characters, then moves the start forward
// to a natural break.
std::string before_context(std::string_view text) {
    const std::vector<Character> all = characters(text);
    if (all.size() <= kBeforeCharacters) return std::string(text);
    std::string_view tail = text.substr(all[all.size() - kBeforeCharacters].at);
    // A line break is preferred, then a sentence end, then any white space. The tail "ld rate. The
    // new" becomes "The new". With none of these the tail stays whole, even if it starts inside a
    // word.
    if (const std::size_t feed = tail.find('\n'); feed != std::string_view::npos) {
        tail.remove_prefix(feed);
    } else if (const std::size_t stop = tail.find(". "); stop != std::string_view::npos) {
        tail.remove_prefix(stop + 1);
    } else {
        for (const Character& ch : characters(tail)) {
            if (!white_space::is_white(ch.code)) continue;
            tail.remove_prefix(ch.at);
            break;
        }
    }
    return std::string(white_space::trim_start(tail));
}

// Keeps the start of the passage and cuts at the last white space within the limit, so no word is
// split. With a limit of 8, "one two three" gives "one two". A stretch without white space is cut
// at the limit itself.
std::string after_context(std::string_view text) {
    const std::vector<Character> all = characters(text);
    if (all.size() <= kAfterCharacters) return std::string(text);
    std::size_t end = all[kAfterCharacters].at;
    for (std::size_t i = kAfterCharacters; i-- > 0;) {
        if (!white_space::is_white(all[i].code)) continue;
        end = all[i].at;
        break;
    }
    return std::string(text.substr(0, end));
}

Result<std::vector<PassageHit>> DataStore::search_passages(Connection& c, const std::vector<std::int64_t>& datasets,
                                                           const std::vector<std::int64_t>& documents,
                                                           const std::vector<std::string>& terms,
                                                           std::int64_t limit) {
    const std::string match = match_expression(terms);
    // With no usable term or nothing chosen to search in, the answer is empty and the database is
    // not touched.
    if (match.empty() || (datasets.empty() && documents.empty())) return std::vector<PassageHit>();
    // SQLite reads a negative LIMIT as no limit, so the value is raised to at least 1; a limit of
    // 0 also gives up to one hit.
    std::vector<Hit> hits = cut_weak(TRY(ranked_hits(c, datasets, documents, match, std::max<std::int64_t>(limit, 1))));
    // Context comes after the cut, so a passage dropped as weak can still appear as a neighbour's
    // context.
    TRY(add_context(c, hits));
    std::vector<PassageHit> out;
    out.reserve(hits.size());
    for (Hit& hit : hits)
        out.push_back(std::move(hit.record));
    return out;
}

}  // namespace velmoran::data::store
