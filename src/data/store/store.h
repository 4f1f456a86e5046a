// store.h: the data workspace database, data.sqlite: opening and migrating it, the dataset records and
// the store operations on datasets, notes, saved models and chat bindings.
//
// Operations take the locked connection (the command frame holds the lock) and give the engine's own
// text on failure, or kNoRowsText where a statement that had to yield a row yielded none.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "framework/clock.h"
#include "json/record.h"
#include "json/value.h"
#include "store/store.h"

namespace velmoran::data::docs {
class DocumentTable;
struct ExtractedDocument;
struct Passage;
}  // namespace velmoran::data::docs

namespace velmoran::data::store {

using velmoran::store::Connection;

// The import's records, in import.h.
struct SheetChoice;
struct ImportOptions;
struct ImportedTables;
struct AddedFile;
struct ColumnCounts;

inline constexpr std::string_view kFileName = "data.sqlite";
inline constexpr std::string_view kFilesFolder = "data-files";
// The schema version that the migration steps end at.
inline constexpr std::int64_t kSchemaVersion = 5;
// One import stores at most this many rows over all its tables; a larger file is refused whole.
inline constexpr std::uint64_t kMaxImportRows = 5'000'000;

// Milliseconds since the Unix epoch on `clock`; 0 when it reads earlier than 1970.
std::int64_t now_millis(const framework::Clock& clock);

// `name` as a quoted SQL identifier: wrapped in double quotes, inner double quotes doubled.
std::string quote_ident(std::string_view name);

// ---- records -------------------------------------------------------------------------------------

struct DatasetColumn {
    std::int64_t position = 0;
    std::string name;
    std::string label;
    std::string kind;
    std::optional<std::string> description;
    std::int64_t unreadable = 0;
    json::Value profile;
};

struct ColumnLink {
    std::string column;
    std::string table;
    std::string ref_column;
};

struct DatasetTable {
    std::int64_t id = 0;
    std::string name;
    std::string label;
    std::string source;
    std::int64_t rows = 0;
    std::int64_t skipped = 0;
    std::vector<DatasetColumn> columns;
    std::vector<ColumnLink> links;
};

struct DatasetNote {
    std::int64_t id = 0;
    std::int64_t dataset_id = 0;
    std::string text;
    std::string origin;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct DatasetModel {
    std::int64_t id = 0;
    std::int64_t dataset_id = 0;
    std::string name;
    std::string kind;
    std::string target;
    json::Value spec;
    json::Value metrics;
    std::int64_t data_version = 0;
    std::int64_t created_at = 0;
};

struct DatasetDocument {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    std::optional<std::int64_t> pages;
    std::optional<std::string> unit;
    std::int64_t chars = 0;
    std::int64_t passages = 0;
    bool described = false;
    std::string preview;
    std::int64_t created_at = 0;
    bool pinned = false;
};

struct Dataset {
    std::int64_t id = 0;
    std::string name;
    bool local_only = false;
    std::int64_t version = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<DatasetTable> tables;
    std::vector<DatasetNote> notes;
    std::vector<DatasetModel> models;
    std::vector<DatasetDocument> documents;
};

// Which sources a conversation uses. Every key may be left out on input; null is refused.
struct ChatSources {
    bool all = false;
    std::vector<std::int64_t> datasets;
    std::vector<std::int64_t> documents;
    std::vector<std::int64_t> tables;
};

// One passage, as a page of a document's passages gives it and as the passage search answers it; only
// the search's first hits carry the neighbours' text, and the keys are left out without it.
struct PassageHit {
    std::int64_t document_id = 0;
    std::string document;
    std::optional<std::uint32_t> page;
    std::optional<std::string> unit;
    std::string text;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

struct PassagePage {
    std::vector<PassageHit> passages;
    std::int64_t total = 0;
};

// What storing a picture's description found: a row of another kind is left as it was.
enum class Described { Stored, NotAPicture };

// Text as one JSON document (white space around it allowed), objects with their keys sorted and a
// repeated key's last value kept; null for anything that does not parse.
json::Value parse_json_or_null(std::string_view text);

// ---- the store -----------------------------------------------------------------------------------

// The managed state `db` of the data commands.
class DataStore {
public:
    DataStore(std::filesystem::path path, Connection connection, const framework::Clock& clock);

    // Opens the file (creating it when missing) and brings it to kSchemaVersion. A file whose version is
    // already there or past it, or is negative, is used as it is.
    static Result<Connection> open(const std::filesystem::path& path);

    std::int64_t now_millis() const { return store::now_millis(*clock_); }

    // The database file, the folder of stored picture files beside it (not created here), and the one
    // read-write connection, shared with whoever runs store work.
    std::filesystem::path path;
    std::filesystem::path files;
    std::shared_ptr<Guarded<Connection>> conn;

    // ---- edits
    // The generated tables of the datasets, dataset by dataset in the order given.
    static Result<std::vector<std::string>> table_names(Connection& c, const std::vector<std::int64_t>& ids);
    static Result<void> delete_table(Connection& c, std::int64_t table_id, std::int64_t now);
    // Gives the stored file names of the dataset's pictures, for removal once the lock is released.
    static Result<std::vector<std::string>> delete_dataset(Connection& c, std::int64_t id);
    static Result<void> set_local_only(Connection& c, std::int64_t id, bool on);
    static Result<void> rename(Connection& c, std::int64_t id, std::string_view name, std::int64_t now);
    // An absent or blank description clears it; no such column gives kNoRowsText.
    static Result<void> describe_column(Connection& c, std::int64_t table_id, std::int64_t position,
                                        const std::optional<std::string>& description);

    // ---- listing
    static Result<std::vector<Dataset>> list_datasets(Connection& c);
    static Result<Dataset> dataset_detail(Connection& c, std::int64_t id);
    static Result<std::vector<DatasetNote>> dataset_notes(Connection& c, std::int64_t id);

    // ---- notes (the text is tidied by the caller)
    static Result<DatasetNote> add_note(Connection& c, std::int64_t dataset_id, std::string_view text,
                                        std::string_view origin, std::optional<std::int64_t> restore_id,
                                        std::int64_t now);
    static Result<DatasetNote> update_note(Connection& c, std::int64_t id, std::string_view text,
                                           std::int64_t now);
    static Result<DatasetNote> read_note(Connection& c, std::int64_t id);
    static Result<void> delete_note(Connection& c, std::int64_t id);

    // ---- saved models (spec and metrics as compact JSON text)
    static Result<DatasetModel> save_model(Connection& c, std::int64_t dataset_id, std::string_view name,
                                           std::string_view kind, std::string_view target,
                                           std::string_view spec, std::string_view metrics, std::int64_t now);
    static Result<DatasetModel> read_model(Connection& c, std::int64_t id);
    static Result<void> delete_model(Connection& c, std::int64_t id);

    // ---- chat bindings
    static Result<void> set_chat_sources(Connection& c, std::string_view conversation_id,
                                         const ChatSources& sources);
    static Result<ChatSources> chat_sources(Connection& c, std::string_view conversation_id);
    // The number of binding rows removed.
    static Result<std::uint64_t> prune_chats(Connection& c, const std::vector<std::string>& keep);
    static Result<std::vector<std::int64_t>> bound_ids(Connection& c, const char* sql,
                                                       std::string_view conversation_id);

    // ---- documents and passages (documents.cpp)
    // A connection of the caller's own that can only read: the file is never created, the name is not
    // read as a URI, and it waits kBusyTimeoutMs on a locked file. The error is the engine's text.
    static Result<Connection> open_read_only(const std::filesystem::path& path);
    // `from` and `limit` as given (the caller clamps them); no such document gives an empty page.
    static Result<PassagePage> read_passages(Connection& c, std::int64_t document_id, std::int64_t from,
                                             std::int64_t limit);
    static Result<std::optional<std::string>> picture_file(Connection& c, std::int64_t document_id);
    // In one transaction: the passages replaced by those of `text` (trimmed and checked by the caller),
    // `chars` and `described` set, the dataset's version raised.
    static Result<Described> describe_document(Connection& c, std::int64_t document_id, std::string_view text,
                                               std::int64_t now);
    // The deleted document's stored file name, for removal once the lock is released.
    static Result<std::optional<std::string>> delete_document(Connection& c, std::int64_t document_id,
                                                              std::int64_t now);
    static Result<void> set_pinned(Connection& c, std::int64_t document_id, bool on);

    // ---- passage search (search.cpp)
    // The ranked passages of the listed datasets' and documents' files that match the terms, the best
    // three with their neighbours' text; `limit` is raised to at least 1.
    static Result<std::vector<PassageHit>> search_passages(Connection& c, const std::vector<std::int64_t>& datasets,
                                                           const std::vector<std::int64_t>& documents,
                                                           const std::vector<std::string>& terms,
                                                           std::int64_t limit);
    // The generated tables a query may read: the datasets' tables in order, then each listed table not
    // named yet.
    static Result<std::vector<std::string>> chosen_tables(Connection& c, const std::vector<std::int64_t>& datasets,
                                                          const std::vector<std::int64_t>& tables);

    // ---- imports (import.cpp; the records are in import.h)
    // Inside the caller's transaction: the chosen sheets as tables of the dataset. The error is a
    // sentence for the user; the caller rolls back.
    static Result<ImportedTables> import_tables(Connection& c, std::int64_t dataset_id,
                                                std::string_view source_name,
                                                const std::vector<docs::DocumentTable>& sheets,
                                                const std::vector<SheetChoice>& choices,
                                                const ImportOptions& options);
    // Inside the caller's transaction: the dataset's detected links made again. The engine's text.
    static Result<void> detect_links(Connection& c, std::int64_t dataset_id);
    static Result<std::vector<ColumnCounts>> column_counts(Connection& c, std::int64_t table_id);
    // Inside the caller's transaction: `into`'s version raised, or a new dataset named `name`.
    static Result<std::int64_t> dataset_for_import(Connection& c, std::optional<std::int64_t> into,
                                                   std::string_view name, std::int64_t now);
    static Result<void> insert_passages(Connection& c, std::int64_t document_id, std::string_view context,
                                        const std::vector<docs::Passage>& passages);
    // Each in one transaction of its own, all or nothing; the error is a sentence for the user.
    static Result<std::int64_t> import_spreadsheet(Connection& c, std::optional<std::int64_t> into,
                                                   std::string_view name, std::string_view file_name,
                                                   const std::vector<docs::DocumentTable>& sheets,
                                                   const std::vector<SheetChoice>& choices,
                                                   const ImportOptions& options);
    static Result<AddedFile> add_document(Connection& c, std::optional<std::int64_t> into, std::string_view name,
                                          std::string_view file_name, const docs::ExtractedDocument& document,
                                          const std::vector<SheetChoice>& choices, const ImportOptions& options);
    static Result<AddedFile> add_picture(Connection& c, std::optional<std::int64_t> into, std::string_view name,
                                         std::string_view file_name, std::string_view stored_name,
                                         std::int64_t now);

    // The most rows one import may store; tests lower it.
    std::uint64_t import_row_limit = kMaxImportRows;

private:
    const framework::Clock* clock_;
};

}  // namespace velmoran::data::store

namespace velmoran::json {

template <>
struct Describe<data::store::DatasetColumn> {
    using T = data::store::DatasetColumn;
    static constexpr auto record =
        json::record<T>("DatasetColumn", json::field("position", &T::position), json::field("name", &T::name),
                        json::field("label", &T::label), json::field("kind", &T::kind),
                        json::optional("description", &T::description),
                        json::field("unreadable", &T::unreadable), json::field("profile", &T::profile));
};

template <>
struct Describe<data::store::ColumnLink> {
    using T = data::store::ColumnLink;
    static constexpr auto record =
        json::record<T>("ColumnLink", json::field("column", &T::column), json::field("table", &T::table),
                        json::field("refColumn", &T::ref_column));
};

template <>
struct Describe<data::store::DatasetTable> {
    using T = data::store::DatasetTable;
    static constexpr auto record =
        json::record<T>("DatasetTable", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("label", &T::label), json::field("source", &T::source),
                        json::field("rows", &T::rows), json::field("skipped", &T::skipped),
                        json::field("columns", &T::columns), json::field("links", &T::links));
};

template <>
struct Describe<data::store::DatasetNote> {
    using T = data::store::DatasetNote;
    static constexpr auto record =
        json::record<T>("DatasetNote", json::field("id", &T::id), json::field("datasetId", &T::dataset_id),
                        json::field("text", &T::text), json::field("origin", &T::origin),
                        json::field("createdAt", &T::created_at), json::field("updatedAt", &T::updated_at));
};

template <>
struct Describe<data::store::DatasetModel> {
    using T = data::store::DatasetModel;
    static constexpr auto record = json::record<T>(
        "DatasetModel", json::field("id", &T::id), json::field("datasetId", &T::dataset_id),
        json::field("name", &T::name), json::field("kind", &T::kind), json::field("target", &T::target),
        json::field("spec", &T::spec), json::field("metrics", &T::metrics),
        json::field("dataVersion", &T::data_version), json::field("createdAt", &T::created_at));
};

template <>
struct Describe<data::store::DatasetDocument> {
    using T = data::store::DatasetDocument;
    static constexpr auto record = json::record<T>(
        "DatasetDocument", json::field("id", &T::id), json::field("name", &T::name),
        json::field("kind", &T::kind), json::optional("pages", &T::pages), json::optional("unit", &T::unit),
        json::field("chars", &T::chars), json::field("passages", &T::passages),
        json::field("described", &T::described), json::field("preview", &T::preview),
        json::field("createdAt", &T::created_at), json::field("pinned", &T::pinned));
};

template <>
struct Describe<data::store::Dataset> {
    using T = data::store::Dataset;
    static constexpr auto record =
        json::record<T>("Dataset", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("localOnly", &T::local_only), json::field("version", &T::version),
                        json::field("createdAt", &T::created_at), json::field("updatedAt", &T::updated_at),
                        json::field("tables", &T::tables), json::field("notes", &T::notes),
                        json::field("models", &T::models), json::field("documents", &T::documents));
};

template <>
struct Describe<data::store::PassageHit> {
    using T = data::store::PassageHit;
    static constexpr auto record = json::record<T>(
        "PassageHit", json::field("documentId", &T::document_id), json::field("document", &T::document),
        json::optional("page", &T::page), json::optional("unit", &T::unit), json::field("text", &T::text),
        json::optional("before", &T::before, json::omit_none),
        json::optional("after", &T::after, json::omit_none));
};

template <>
struct Describe<data::store::PassagePage> {
    using T = data::store::PassagePage;
    static constexpr auto record = json::record<T>("PassagePage", json::field("passages", &T::passages),
                                                   json::field("total", &T::total));
};

template <>
struct Describe<data::store::ChatSources> {
    using T = data::store::ChatSources;
    static constexpr auto record = json::record<T>(
        "ChatSources", json::defaulted("all", &T::all), json::defaulted("datasets", &T::datasets),
        json::defaulted("documents", &T::documents), json::defaulted("tables", &T::tables));
};

}  // namespace velmoran::json
