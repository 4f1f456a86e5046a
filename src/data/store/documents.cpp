// documents.cpp: one document or picture of a dataset at a time: its passages read page by page, a
// picture's description stored as its passages, its stored file, its removal and its pin.
#include <sqlite3.h>

#include "data/docs/passages.h"
#include "data/docs/text.h"
#include "data/store/import.h"
#include "data/store/store.h"

namespace velmoran::data::store {

namespace {

using velmoran::store::Statement;

// The shared error for an id that matches no row.
tl::unexpected<Error> no_rows() {
    return tl::make_unexpected(Error(std::string(velmoran::store::kNoRowsText)));
}

// Raises the version of the dataset that holds the document. The dataset is found through the
// document's row, so that row must still exist; without it the subquery gives NULL, no dataset
// changes and the call still succeeds.
Result<void> bump_dataset_of(Connection& c, std::int64_t document_id, std::int64_t now) {
    auto stmt = TRY(c.prepare("UPDATE x_datasets SET version = version + 1, updated_at = ?2 "
                              "WHERE id = (SELECT dataset_id FROM x_documents WHERE id = ?1)"));
    stmt.bind(1, document_id).bind(2, now);
    return stmt.run();
}

}  // namespace

Result<std::optional<std::uint32_t>> page_number(const Statement& stmt, int column) {
    if (stmt.is_null(column)) return std::optional<std::uint32_t>();
    const std::int64_t value = TRY(stmt.required_int64(column));
    // Checked before the cast, which would otherwise wrap: 4,294,967,295 passes, while
    // 4,294,967,296 would turn into page 0.
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX))
        return fail("page number {} is out of range", value);
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

Result<Connection> DataStore::open_read_only(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    // The read-only flag also means a missing file is an error and is not created. Without
    // SQLite's mutex, the connection must not be used by two threads at once.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before anything else, so the handle is closed whatever happens next.
    Connection connection(handle);
    if (rc != SQLITE_OK) {
        // SQLite leaves no handle when it could not even allocate one, so the message then has to
        // come from the result code alone.
        if (handle == nullptr) return fail("{}", sqlite3_errstr(rc));
        return fail("{}", sqlite3_errmsg(handle));
    }
    // The engine's default is not to wait at all; another process may hold the file for a moment.
    sqlite3_busy_timeout(handle, velmoran::store::kBusyTimeoutMs);
    return connection;
}

// Returns one window of a document's passages with the total of all of them, so a caller can tell
// whether more follow. The start counts from 0: from 20 with limit 10 gives the 21st to the 30th.
// An unknown document gives a total of 0 and no passages, not an error.
Result<PassagePage> DataStore::read_passages(Connection& c, std::int64_t document_id, std::int64_t from,
                                             std::int64_t limit) {
    PassagePage page;
    {
        auto count = TRY(c.prepare("SELECT COUNT(*) FROM x_passages WHERE document_id = ?1"));
        count.bind(1, document_id);
        if (!TRY(count.step())) return no_rows();
        page.total = TRY(count.required_int64(0));
    }
    auto stmt = TRY(c.prepare("SELECT p.document_id, d.name, p.page, d.unit, p.text FROM x_passages p "
                              "JOIN x_documents d ON d.id = p.document_id\n"
                              "WHERE p.document_id = ?1 ORDER BY p.position LIMIT ?3 OFFSET ?2"));
    stmt.bind(1, document_id).bind(2, from).bind(3, limit);
    while (TRY(stmt.step())) {
        PassageHit hit;
        hit.document_id = TRY(stmt.required_int64(0));
        hit.document = TRY(stmt.required_text(1));
        hit.page = TRY(page_number(stmt, 2));
        hit.unit = stmt.optional_text(3);
        hit.text = TRY(stmt.required_text(4));
        page.passages.push_back(std::move(hit));
    }
    return page;
}

// Keeps two cases apart: an unknown id is an error, while a row without a stored file, such as a
// text document, gives an empty optional.
Result<std::optional<std::string>> DataStore::picture_file(Connection& c, std::int64_t document_id) {
    auto stmt = TRY(c.prepare("SELECT file FROM x_documents WHERE id = ?1"));
    stmt.bind(1, document_id);
    if (!TRY(stmt.step())) return no_rows();
    return stmt.optional_text(0);
}

// Replaces a picture's passages with those split from the new text, then marks it described and
// raises its dataset's version, all in one transaction. NotAPicture is returned before anything
// has been changed.
Result<Described> DataStore::describe_document(Connection& c, std::int64_t document_id, std::string_view text,
                                               std::int64_t now) {
    return c.transaction([&]() -> Result<Described> {
        // A document's passages are its only text: a description given the wrong id must not replace
        // them. An id with no row at all is left to the passages' reference to fail.
        {
            auto kind = TRY(c.prepare("SELECT kind FROM x_documents WHERE id = ?1"));
            kind.bind(1, document_id);
            if (TRY(kind.step()) && TRY(kind.required_text(0)) != "image") return Described::NotAPicture;
        }
        {
            // Clears an earlier description, so describing the same picture twice replaces the
            // text and does not add to it.
            auto remove = TRY(c.prepare("DELETE FROM x_passages WHERE document_id = ?1"));
            remove.bind(1, document_id);
            TRY(remove.run());
        }
        const auto passages = docs::split_passages(docs::single_page(std::string(text)));
        std::string name;
        {
            auto stmt = TRY(c.prepare("SELECT name FROM x_documents WHERE id = ?1"));
            stmt.bind(1, document_id);
            if (TRY(stmt.step())) name = TRY(stmt.required_text(0));
        }
        TRY(insert_passages(c, document_id, name_without_extension(name), passages));
        {
            auto stmt = TRY(c.prepare("UPDATE x_documents SET chars = ?2, described = 1 WHERE id = ?1"));
            stmt.bind(1, document_id).bind(2, static_cast<std::int64_t>(docs::char_count(text)));
            TRY(stmt.run());
            // Has to be read before another statement changes the count. It also catches an
            // unknown id when the text gave no passages and so no insert could fail.
            if (c.changes() == 0) return no_rows();
        }
        TRY(bump_dataset_of(c, document_id, now));
        return Described::Stored;
    });
}

// Returns the name of the stored file, which is not touched here, so the caller still learns it
// once the row is gone. An unknown id fails in picture_file, before any change.
Result<std::optional<std::string>> DataStore::delete_document(Connection& c, std::int64_t document_id,
                                                              std::int64_t now) {
    return c.transaction([&]() -> Result<std::optional<std::string>> {
        const std::optional<std::string> file = TRY(picture_file(c, document_id));
        // Before the delete: afterwards no row names the dataset any more.
        TRY(bump_dataset_of(c, document_id, now));
        auto stmt = TRY(c.prepare("DELETE FROM x_documents WHERE id = ?1"));
        stmt.bind(1, document_id);
        TRY(stmt.run());
        return file;
    });
}

// Leaves the dataset's version as it is, and an unknown id changes nothing without being reported.
Result<void> DataStore::set_pinned(Connection& c, std::int64_t document_id, bool on) {
    auto stmt = TRY(c.prepare("UPDATE x_documents SET pinned = ?2 WHERE id = ?1"));
    stmt.bind(1, document_id).bind(2, static_cast<std::int64_t>(on ? 1 : 0));
    return stmt.run();
}

// Joins the tables of whole datasets with tables picked one by one, keeping the first appearance
// of each picked name: datasets giving a and b, with picks b and c, yield a, b, c.
Result<std::vector<std::string>> DataStore::chosen_tables(Connection& c, const std::vector<std::int64_t>& datasets,
                                                          const std::vector<std::int64_t>& tables) {
    std::vector<std::string> names = TRY(table_names(c, datasets));
    auto stmt = TRY(c.prepare("SELECT sql_name FROM x_tables WHERE id = ?1"));
    for (std::int64_t id : tables) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt.reset();
        stmt.bind(1, id);
        // An id whose table no longer exists is passed over, so one stale choice does not fail the
        // whole call.
        if (!TRY(stmt.step())) continue;
        std::string name = TRY(stmt.required_text(0));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace velmoran::data::store
