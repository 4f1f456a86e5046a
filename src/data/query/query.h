// query.h: one SQL SELECT, written by a language model, run over the tables chosen for a chat. The
// statement is untrusted: it runs on a private read-only connection whose authorizer lets it read only
// those tables, a progress handler stops it at its time limit, and rows and memory are bounded. Every
// refusal is one sentence telling the model what to do instead.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/clock.h"
#include "json/raw_text.h"
#include "json/record.h"
#include "store/store.h"

namespace velmoran::data::query {

using velmoran::store::Connection;

inline constexpr std::uint64_t kDefaultRows = 1000;
inline constexpr std::uint64_t kMaxRows = 50'000;
inline constexpr std::chrono::seconds kTimeLimit{20};
// The progress handler looks at the clock this often, in virtual-machine instructions.
inline constexpr int kProgressInstructions = 2000;
// Single values (strings, blobs, what printf, zeroblob or group_concat make) stay below this, so one
// instruction cannot ask for gigabytes.
inline constexpr int kMaxValueBytes = 16 << 20;
// Reading stops, as truncated, once the converted rows reach this size.
inline constexpr std::size_t kMaxResultBytes = std::size_t{64} << 20;

inline constexpr std::string_view kNothingChosenText = "No data is chosen for this chat";

struct QueryResult {
    std::vector<std::string> columns;
    json::RawText rows;  // the JSON array of row arrays, converted as the rows arrive
    bool truncated = false;
    std::int64_t millis = 0;
};

// The row cap of a call: kDefaultRows when absent, within 1..kMaxRows otherwise.
std::uint64_t row_cap(std::optional<std::uint64_t> max_rows);

// What the authorizer lets through: the allowed tables, and the names of the store's own tables and
// views (with the schema tables), which may not be named even where no column of them is read.
struct Access {
    std::set<std::string> allowed;     // lower-cased
    std::set<std::string> protected_;  // lower-cased
};

// The decision for one authorization request, as sqlite3_set_authorizer passes it: SQLITE_OK or
// SQLITE_DENY.
int authorize(const Access& access, int action, const char* first, const char* second, const char* database);

// A failure of preparing or stepping: the engine's text, or the statement text holding a second one.
struct QueryError {
    std::string text;
    bool multiple_statements = false;
};

std::string describe_error(const QueryError& error, std::string_view listing, std::int64_t seconds);

// Runs the statement on `connection` with the handlers installed for this call only; they are removed
// whatever the outcome. The error is the sentence for the model.
Result<QueryResult> run_select(Connection& connection, std::string_view sql, const std::vector<std::string>& tables,
                               std::uint64_t cap, std::chrono::milliseconds limit, const framework::Clock& clock);

// The whole call on a connection of its own to the data file.
Result<QueryResult> chat_query(const std::filesystem::path& path, std::string_view sql,
                               const std::vector<std::int64_t>& datasets, const std::vector<std::int64_t>& tables,
                               std::uint64_t cap, const framework::Clock& clock,
                               std::chrono::milliseconds limit = kTimeLimit);

}  // namespace velmoran::data::query

namespace velmoran::json {

template <>
struct Describe<data::query::QueryResult> {
    using T = data::query::QueryResult;
    static constexpr auto record =
        json::record<T>("QueryResult", json::field("columns", &T::columns), json::field("rows", &T::rows),
                        json::field("truncated", &T::truncated), json::field("millis", &T::millis));
};

}  // namespace velmoran::json
