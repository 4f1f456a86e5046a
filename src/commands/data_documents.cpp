// data_documents.cpp: the commands on one document or picture of a dataset, the passage search and the
// chat's read-only queries. Reads run on connections of their own, so they never wait for the store's
// lock; edits go through it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/base64.h"
#include "base/picture_mime.h"
#include "base/white_space.h"
#include "commands/data.h"
#include "data/docs/text.h"
#include "data/store/search.h"

namespace velmoran::commands::data {

namespace {

namespace fs = std::filesystem;

// This sentence is already complete, so callers return it as it stands; store_error and its prefix
// apply only to what is read once the connection is open.
Result<Connection> open_for_reading(const fs::path& path) {
    auto opened = DataStore::open_read_only(path);
    if (!opened) return fail("Couldn't open the data: {}", opened.error().message);
    return opened;
}

// Loads the whole picture into memory, so data_image calls it from a blocking task. An empty file
// gives an empty string, not a failure.
Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("The picture is no longer on this computer");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("The picture is no longer on this computer");
    return bytes;
}

// Commands that read on their own connection bypass with_store, which would otherwise put
// kStoreErrorPrefix before the engine's text. This adds the same prefix, so both routes word their
// failures alike; a success passes through unchanged.
template <class T>
Result<T> store_error(Result<T> outcome) {
    if (!outcome) return fail("{}{}", kStoreErrorPrefix, outcome.error().message);
    return outcome;
}

}  // namespace

// Out-of-range paging is corrected, not refused: a `from` of -5 reads from 0, a `limit` of 0 gives
// one passage and a `limit` of 500 gives kMaxPassagePage, 40.
TaskOf<PassagePage> data_read_document(framework::App& app, DataStore& db, std::int64_t document_id,
                                       std::int64_t from, std::int64_t limit) {
    const fs::path path = db.path;
    // Capturing by reference works because the parameters and `path` live in the coroutine frame,
    // which stays suspended until the job has ended.
    co_return co_await run_blocking_task(app, [&]() -> Result<PassagePage> {
        auto c = TRY(open_for_reading(path));
        return store_error(DataStore::read_passages(c, document_id, std::max<std::int64_t>(from, 0),
                                                    std::clamp<std::int64_t>(limit, 1, kMaxPassagePage)));
    });
}

// Both checks run on the trimmed text before any store work is queued, so a blank text never takes
// the lock. The length is counted in characters, not bytes: 20,000 pass and 20,001 are refused.
Task save_description(framework::App& app, DataStore& db, std::int64_t document_id, std::string text) {
    const std::string trimmed(white_space::trim(text));
    if (trimmed.empty()) co_return fail("The description is empty");
    if (velmoran::data::docs::char_count(trimmed) > kMaxPictureDescriptionCharacters)
        co_return fail("The description is too long");
    CO_TRY_LET(described, co_await with_store(app, db, [&](Connection& c) {
                   return DataStore::describe_document(c, document_id, trimmed, db.now_millis());
               }));
    // The store reports a document that is no picture as a successful outcome, so this sentence
    // carries no store prefix; real store failures have already returned above.
    if (described == velmoran::data::store::Described::NotAPicture) co_return fail("This isn't a picture");
    co_return Result<void>();
}

Task data_document_text(framework::App& app, DataStore& db, std::int64_t document_id, std::string text) {
    co_return co_await save_description(app, db, document_id, std::move(text));
}

// Works in two steps: the file name is looked up under the store's lock, then the file is read in
// a separate task with the lock released, so a large picture does not hold up other commands.
TaskOf<std::string> data_image(framework::App& app, DataStore& db, std::int64_t document_id) {
    CO_TRY_LET(file, co_await with_store(app, db,
                                         [&](Connection& c) { return DataStore::picture_file(c, document_id); }));
    // The name is checked before it is joined to the folder: 24 digits, a dot and a short
    // extension leave no room for a separator or "..", so the path stays directly inside db.files.
    if (!file || !valid_picture_file(*file)) co_return fail("This isn't a picture");
    const fs::path path = db.files / *file;
    // The picture can be deleted between the lookup and this read; the read then fails with its
    // own sentence.
    CO_TRY_LET(bytes, co_await run_blocking_task(app, [&]() { return read_whole_file(path); }));
    std::string url = "data:";
    url += imagegen::picture_mime_type(path);
    url += ";base64,";
    base64::encode_to(url, bytes);
    co_return url;
}

Task delete_document(framework::App& app, DataStore& db, std::int64_t document_id) {
    CO_TRY_LET(file, co_await with_store(app, db, [&](Connection& c) {
                   return DataStore::delete_document(c, document_id, db.now_millis());
               }));
    // Removed only once the row is gone for good; a file that stays behind is harmless.
    if (file && valid_picture_file(*file)) {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, so the command
        // still succeeds once the store has deleted the document.
        fs::remove(db.files / *file, ignored);
    }
    co_return Result<void>();
}

Task data_delete_document(framework::App& app, DataStore& db, std::int64_t document_id) {
    co_return co_await delete_document(app, db, document_id);
}

Task data_document_pin(framework::App& app, DataStore& db, std::int64_t document_id, bool on) {
    co_return co_await with_store(app, db,
                                  [&](Connection& c) { return DataStore::set_pinned(c, document_id, on); });
}

TaskOf<std::vector<PassageHit>> data_search(framework::App& app, DataStore& db, std::vector<std::string> terms,
                                            std::vector<std::int64_t> dataset_ids,
                                            std::optional<std::vector<std::int64_t>> document_ids,
                                            std::int64_t limit) {
    // Surplus terms are dropped from the end without an error; the first kMaxSearchTerms are kept.
    if (terms.size() > velmoran::data::store::kMaxSearchTerms) terms.resize(velmoran::data::store::kMaxSearchTerms);
    // An absent list and an empty one both reach the search as an empty vector, so it cannot tell
    // them apart.
    const std::vector<std::int64_t> documents = document_ids ? std::move(*document_ids) : std::vector<std::int64_t>();
    const fs::path path = db.path;
    co_return co_await run_blocking_task(app, [&]() -> Result<std::vector<PassageHit>> {
        auto c = TRY(open_for_reading(path));
        return store_error(DataStore::search_passages(
            c, dataset_ids, documents, terms,
            std::clamp<std::int64_t>(limit, 1, velmoran::data::store::kMaxSearchHits)));
    });
}

TaskOf<QueryResult> data_query(framework::App& app, DataStore& db, std::string sql,
                               std::vector<std::int64_t> dataset_ids,
                               std::optional<std::vector<std::int64_t>> table_ids,
                               std::optional<std::uint64_t> max_rows) {
    const std::vector<std::int64_t> tables = table_ids ? std::move(*table_ids) : std::vector<std::int64_t>();
    // The row cap is settled before the job starts, from the caller's optional max_rows. Unlike
    // the other reads here, a failure of chat_query is passed on without the store prefix.
    const std::uint64_t cap = velmoran::data::query::row_cap(max_rows);
    const fs::path path = db.path;
    const framework::Clock& clock = app.clock();
    co_return co_await run_blocking_task(app, [&]() {
        return velmoran::data::query::chat_query(path, sql, dataset_ids, tables, cap, clock);
    });
}

}  // namespace velmoran::commands::data
