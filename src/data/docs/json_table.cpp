/*
 * Builds a table from JSON text that holds a list of at least two objects. The parser hands
 * members over in byte order of their names, so the order of the columns has to be recovered from
 * the raw text: the names are searched for in their quotes, all in one pass, and sorted by where
 * they first occur. Each record then becomes a row with one cell per column, and the cells' text
 * is stored in the table that is returned.
 */
#include "data/docs/json_table.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::data::docs {

namespace {

// Being the largest value, it also sorts names that were not found behind all others.
constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// Where each pattern first ends in the text, all patterns found in one pass (Aho-Corasick), so that a
// file of many columns is not searched once per column.
std::vector<std::size_t> first_ends(std::string_view text, const std::vector<std::string>& patterns) {
    struct Node {
        int fail = 0;
        int output = -1;       // the pattern ending here
        int output_link = -1;  // the nearest node on the fail chain that ends a pattern
    };
    std::vector<Node> nodes(1);
    std::unordered_map<std::uint64_t, int> next;
    // A trie edge packed into one number: the byte in the low eight bits, the node above them. It
    // is unpacked again below to list the children.
    auto key = [](int node, unsigned char byte) { return static_cast<std::uint64_t>(node) << 8 | byte; };
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        int at = 0;
        for (unsigned char byte : patterns[p]) {
            // The id handed out is the index the new node is about to get, so emplace_back has to
            // follow at once.
            auto [it, added] = next.try_emplace(key(at, byte), static_cast<int>(nodes.size()));
            if (added) nodes.emplace_back();
            at = it->second;
        }
        nodes[at].output = static_cast<int>(p);  // names are distinct, so each node ends at most one
    }
    // Fail links breadth first: children of each node in the order the map gives.
    std::vector<std::vector<std::pair<unsigned char, int>>> children(nodes.size());
    for (const auto& [k, child] : next)
        children[k >> 8].push_back({static_cast<unsigned char>(k & 0xFF), child});
    // Follows one byte. Where the node has no such edge, it falls back to the longest suffix that
    // still starts a pattern, down to the root, which stays put on an unknown byte.
    auto step = [&](int at, unsigned char byte) {
        for (;;) {
            auto it = next.find(key(at, byte));
            if (it != next.end()) return it->second;
            if (at == 0) return 0;
            at = nodes[at].fail;
        }
    };
    std::deque<int> queue;
    for (auto [byte, child] : children[0])
        queue.push_back(child);
    // Shallow nodes come first because a child's fail link is found through links of nodes nearer
    // the root, which must be final by then. The root's own children keep link 0.
    while (!queue.empty()) {
        int node = queue.front();
        queue.pop_front();
        for (auto [byte, child] : children[node]) {
            int f = step(nodes[node].fail, byte);
            nodes[child].fail = f;
            nodes[child].output_link = nodes[f].output >= 0 ? f : nodes[f].output_link;
            queue.push_back(child);
        }
    }
    std::vector<std::size_t> ends(patterns.size(), kNotFound);
    std::size_t missing = patterns.size();
    int at = 0;
    for (std::size_t i = 0; i < text.size() && missing > 0; ++i) {
        at = step(at, static_cast<unsigned char>(text[i]));
        // Visits each pattern that ends at this byte, also one that is the tail of a longer
        // pattern.
        for (int n = nodes[at].output >= 0 ? at : nodes[at].output_link; n >= 0; n = nodes[n].output_link) {
            auto& end = ends[static_cast<std::size_t>(nodes[n].output)];
            if (end == kNotFound) {
                end = i;
                --missing;
            }
        }
    }
    return ends;
}

// A member the record lacks (a null pointer) and a JSON null both give an empty cell. Numbers
// become doubles, so whole numbers beyond 2^53 may be rounded; a nested array or object is kept as
// its JSON text.
CellValue cell_of(DocumentTable& table, const json::Value* value) {
    if (!value || value->is_null()) return CellValue::empty();
    if (value->is_bool()) return CellValue::of_bool(value->as_bool());
    if (value->is_u64()) return CellValue::of_number(static_cast<double>(value->as_u64()));
    if (value->is_i64()) return CellValue::of_number(static_cast<double>(value->as_i64()));
    if (value->is_f64()) return CellValue::of_number(value->as_f64());
    if (value->is_string()) return table.text_cell(value->as_string());
    return table.text_cell(json::to_text(*value));
}

}  // namespace

std::optional<DocumentTable> json_table(std::string_view text, std::string_view stem) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    // Points into `parsed`, as do the views in `seen`, so `parsed` has to outlive both.
    const json::Array* records = nullptr;
    if (parsed->is_array()) {
        records = &parsed->as_array();
    } else if (parsed->is_object()) {
        // Members come in ascending byte order of their names; the first list of records decides.
        for (const auto& member : parsed->as_object()) {
            const json::Value& v = member.value;
            if (v.is_array() && !v.as_array().empty() && v.as_array().front().is_object()) {
                records = &v.as_array();
                break;
            }
        }
    }
    if (!records || records->size() < 2) return std::nullopt;
    for (const auto& record : *records)
        if (!record.is_object()) return std::nullopt;

    std::vector<std::string> columns;
    std::unordered_set<std::string_view> seen;
    for (const auto& record : *records)
        for (const auto& member : record.as_object())
            if (seen.insert(member.key).second) columns.push_back(member.key);
    if (columns.size() >= 2) {
        std::vector<std::string> quoted;
        quoted.reserve(columns.size());
        for (const auto& name : columns)
            quoted.push_back("\"" + name + "\"");
        // In {"b":1,"a":2} the quoted b ends at byte 3 and the quoted a at byte 9, so they start
        // at 1 and 7 and b comes first, though the parser gives a before b. A name written with
        // escapes in the text differs from its parsed form and counts as not found.
        std::vector<std::size_t> ends = first_ends(text, quoted);
        std::vector<std::size_t> order(columns.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Starts, not ends, decide: a longer name ending later may begin earlier.
        auto start = [&](std::size_t i) {
            return ends[i] == kNotFound ? kNotFound : ends[i] + 1 - quoted[i].size();
        };
        // Stable, so names that were not found tie and keep the order in which they were
        // collected.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return start(a) < start(b); });
        std::vector<std::string> sorted;
        sorted.reserve(columns.size());
        for (std::size_t i : order)
            sorted.push_back(std::move(columns[i]));
        columns = std::move(sorted);
    }

    DocumentTable table;
    table.name = std::string(stem);
    std::vector<CellValue> header;
    for (const auto& name : columns)
        header.push_back(table.text_cell(name));
    table.rows.push_back(std::move(header));
    for (const auto& record : *records) {
        std::vector<CellValue> row;
        row.reserve(columns.size());
        // Each row is as wide as the header: under the columns b and a, the record {"a":3} gives
        // an empty cell, then 3.
        for (const auto& name : columns)
            row.push_back(cell_of(table, record.as_object().find(name)));
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace velmoran::data::docs
