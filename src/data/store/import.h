// import.h: the records of DataStore's import operations (declared with the store), and the rules
// they share. Files become dataset content in data.sqlite: the chosen sheets of a spreadsheet as typed
// tables with their column profiles, a document's text as passages, a kept picture as a picture row,
// and the links found between a dataset's tables. Each adding operation is one transaction: it leaves
// everything or nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "data/docs/document.h"
#include "data/docs/passages.h"
#include "data/store/layout.h"
#include "data/store/store.h"
#include "json/record.h"

namespace velmoran::data::store {

// Progress is reported each time the rows stored reach a multiple of this.
inline constexpr std::uint64_t kProgressRows = 10'000;

// The user's decision for one sheet (or one table found in a document), by its position in the file.
struct SheetChoice {
    std::uint64_t index = 0;
    bool include = true;
    std::optional<std::uint64_t> header_row;  // 1-based; none: found from the cells
    std::optional<std::vector<std::string>> kinds;
    std::optional<bool> day_first;
    std::optional<std::string> label;
};

// Called with the running count of rows stored; it must not touch the store.
using ImportProgress = std::function<void(std::uint64_t rows)>;

struct ImportOptions {
    std::int64_t now = 0;  // the store's milliseconds, one reading for the whole import
    std::uint64_t row_limit = kMaxImportRows;
    ImportProgress progress;
};

struct ImportedTables {
    std::size_t tables = 0;
    std::uint64_t rows = 0;
};

struct AddedFile {
    std::int64_t dataset_id = 0;
    std::optional<std::int64_t> document_id;
};

// "Couldn't save the data: {error}".
Error save_error(const Error& error);
// Whether any schema object has the name, ignoring ASCII case.
Result<bool> table_name_taken(Connection& c, std::string_view name);
// The candidate, else the first free of candidate_2, candidate_3, ... over the whole file.
Result<std::string> unique_table_name(Connection& c, std::string_view candidate);
// The candidate, else the first of candidate_2, candidate_3, ... not in `used` (exact comparison).
std::string unique_column_name(std::string_view candidate, const std::vector<std::string>& used);
// The name before its last "."; the whole name when it has none or the only one leads.
std::string name_without_extension(std::string_view name);
// The last path component of a source name without its last extension, as default table labels use
// it; empty when there is no component.
std::string source_stem(std::string_view source_name);

// A passage's page: NULL, or an integer within 32 unsigned bits; anything else is a damaged row.
Result<std::optional<std::uint32_t>> page_number(const velmoran::store::Statement& stmt, int column);

// Works out each column's profile from the stored rows and writes it as compact JSON.
Result<void> profile_table(Connection& c, std::int64_t table_id);

struct ColumnCounts {
    std::string name;
    std::string kind;
    std::int64_t filled = 0;
    std::int64_t distinct = 0;
};

}  // namespace velmoran::data::store

namespace velmoran::json {

template <>
struct Describe<data::store::SheetChoice> {
    using T = data::store::SheetChoice;
    static constexpr auto record = json::record<T>(
        "SheetChoice", json::field("index", &T::index), json::defaulted("include", &T::include, true),
        json::optional("headerRow", &T::header_row), json::optional("kinds", &T::kinds),
        json::optional("dayFirst", &T::day_first), json::optional("label", &T::label));
};

}  // namespace velmoran::json
