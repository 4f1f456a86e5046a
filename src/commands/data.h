// data.h: the data workspace commands (names beginning with "data_") and the frame they run in: the
// store work runs on the blocking pool under the data store's one lock, and its failures become the
// sentences the frontend shows.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "data/query/query.h"
#include "data/store/store.h"
#include "framework/app.h"
#include "json/value.h"

namespace velmoran::commands::data {

using velmoran::data::store::ChatSources;
using velmoran::data::store::Dataset;
using velmoran::data::store::DatasetModel;
using velmoran::data::store::DatasetNote;
using velmoran::data::store::PassageHit;
using velmoran::data::store::PassagePage;
using velmoran::data::query::QueryResult;
using velmoran::data::store::DataStore;
using velmoran::store::Connection;

inline constexpr std::string_view kUnavailableText = "data storage is unavailable";
inline constexpr std::string_view kStoreErrorPrefix = "data storage error: ";

// Names are cut, not refused, past this many characters.
inline constexpr std::size_t kMaxNameCharacters = 80;
inline constexpr std::size_t kMaxNoteCharacters = 500;
inline constexpr std::size_t kMaxDescriptionCharacters = 500;
// A picture's description becomes its searchable text.
inline constexpr std::size_t kMaxPictureDescriptionCharacters = 20'000;
// Passages one page of data_read_document holds at most.
inline constexpr std::int64_t kMaxPassagePage = 40;
// A saved model's spec is read back whole with every listing, so its stored text is bounded.
inline constexpr std::size_t kMaxSpecBytes = 20'000'000;

// White space collapsed to single spaces, both ends trimmed, then cut to kMaxNameCharacters (the cut is
// not trimmed again). None when nothing is left.
std::optional<std::string> tidy_name(std::string_view text);
// White space collapsed as for names; an empty or over-long result is refused with its sentence.
Result<std::string> tidy_note(std::string_view text);
// A stored picture's file name as the store writes them: 24 hexadecimal digits, a dot and an extension
// of 1 to 5 ASCII letters or digits. Only such names are read or removed in the files folder.
bool valid_picture_file(std::string_view name);

// "task {id} panicked with message {what, quoted and escaped}", or "task {id} panicked" for an
// exception that is not a std::exception.
std::string task_failure_text(std::uint64_t id, std::exception_ptr error);
// The number of the next blocking task, counted from 1 for the run.
std::uint64_t next_task_id();

namespace detail {

// The locked part of with_store; runs on a blocking thread.
template <class F>
struct LockedWork {
    DataStore* store;
    F* work;

    std::invoke_result_t<F&, Connection&> operator()() {
        auto locked = store->conn->lock();  // waits as long as another command holds it
        if (!locked) return tl::make_unexpected(Error(std::string(kUnavailableText)));
        auto outcome = (*work)(**locked);
        if (!outcome)
            return tl::make_unexpected(Error(std::string(kStoreErrorPrefix) + outcome.error().message));
        return outcome;
    }
};

template <class F>
struct TaskWork {
    F* work;
    std::uint64_t id;

    std::invoke_result_t<F&> operator()() {
        try {
            return (*work)();
        } catch (...) {
            return tl::make_unexpected(Error(task_failure_text(id, std::current_exception())));
        }
    }
};

}  // namespace detail

// Runs `work(Connection&)`, which gives Result<R> with the engine's text, on the blocking pool under the
// store's lock. A poisoned lock gives kUnavailableText without calling it; a failure of `work` gives
// kStoreErrorPrefix and its text. An exception leaving `work` poisons the lock for the rest of the run
// and is rethrown to the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> with_store(framework::App& app,
                                                                         DataStore& store, F work) {
    co_return co_await app.runtime().blocking(detail::LockedWork<F>{&store, &work});
}

// Runs `work()`, which gives Result<R>, as a numbered task on the blocking pool; an exception leaving it
// becomes the task's failure text. The pool never cancels a job, so a task always runs to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_task(framework::App& app, F work) {
    co_return co_await app.runtime().blocking(detail::TaskWork<F>{&work, next_task_id()});
}

using Task = boost::asio::awaitable<Result<void>>;
template <class T>
using TaskOf = boost::asio::awaitable<Result<T>>;

TaskOf<std::vector<Dataset>> data_list(framework::App& app, DataStore& db);
Task data_rename(framework::App& app, DataStore& db, std::int64_t id, std::string name);
Task data_local_only(framework::App& app, DataStore& db, std::int64_t id, bool on);
Task data_delete(framework::App& app, DataStore& db, std::int64_t id);
Task data_delete_table(framework::App& app, DataStore& db, std::int64_t table_id);
Task data_describe_column(framework::App& app, DataStore& db, std::int64_t table_id, std::int64_t position,
                          std::optional<std::string> description);
TaskOf<DatasetNote> data_note_add(framework::App& app, DataStore& db, std::int64_t dataset_id,
                                  std::string text, std::string origin,
                                  std::optional<std::int64_t> restore_id);
TaskOf<DatasetNote> data_note_update(framework::App& app, DataStore& db, std::int64_t id, std::string text);
Task data_note_delete(framework::App& app, DataStore& db, std::int64_t id);
TaskOf<DatasetModel> data_model_save(framework::App& app, DataStore& db, std::int64_t dataset_id,
                                     std::string name, std::string kind, std::string target, json::Value spec,
                                     json::Value metrics);
Task data_model_delete(framework::App& app, DataStore& db, std::int64_t id);
Task data_chat_set(framework::App& app, DataStore& db, std::string conversation_id, ChatSources sources);
TaskOf<ChatSources> data_chat_get(framework::App& app, DataStore& db, std::string conversation_id);
TaskOf<std::uint64_t> data_chat_prune(framework::App& app, DataStore& db, std::vector<std::string> keep);

// ---- documents, passages and queries (data_documents.cpp); each read on a connection of its own
TaskOf<PassagePage> data_read_document(framework::App& app, DataStore& db, std::int64_t document_id,
                                       std::int64_t from, std::int64_t limit);
// The trimmed text checked, then stored as the picture's passages.
Task save_description(framework::App& app, DataStore& db, std::int64_t document_id, std::string text);
Task data_document_text(framework::App& app, DataStore& db, std::int64_t document_id, std::string text);
TaskOf<std::string> data_image(framework::App& app, DataStore& db, std::int64_t document_id);
Task delete_document(framework::App& app, DataStore& db, std::int64_t document_id);
Task data_delete_document(framework::App& app, DataStore& db, std::int64_t document_id);
Task data_document_pin(framework::App& app, DataStore& db, std::int64_t document_id, bool on);
TaskOf<std::vector<PassageHit>> data_search(framework::App& app, DataStore& db, std::vector<std::string> terms,
                                            std::vector<std::int64_t> dataset_ids,
                                            std::optional<std::vector<std::int64_t>> document_ids,
                                            std::int64_t limit);
TaskOf<QueryResult> data_query(framework::App& app, DataStore& db, std::string sql,
                               std::vector<std::int64_t> dataset_ids,
                               std::optional<std::vector<std::int64_t>> table_ids,
                               std::optional<std::uint64_t> max_rows);

inline constexpr std::array kDataCommands{
    task_command<"data_list", &data_list, "app", "db">(),
    task_command<"data_rename", &data_rename, "app", "db", "id", "name">(),
    task_command<"data_local_only", &data_local_only, "app", "db", "id", "on">(),
    task_command<"data_delete", &data_delete, "app", "db", "id">(),
    task_command<"data_delete_table", &data_delete_table, "app", "db", "tableId">(),
    task_command<"data_describe_column", &data_describe_column, "app", "db", "tableId", "position",
                 "description">(),
    task_command<"data_note_add", &data_note_add, "app", "db", "datasetId", "text", "origin", "restoreId">(),
    task_command<"data_note_update", &data_note_update, "app", "db", "id", "text">(),
    task_command<"data_note_delete", &data_note_delete, "app", "db", "id">(),
    task_command<"data_model_save", &data_model_save, "app", "db", "datasetId", "name", "kind", "target",
                 "spec", "metrics">(),
    task_command<"data_model_delete", &data_model_delete, "app", "db", "id">(),
    task_command<"data_chat_set", &data_chat_set, "app", "db", "conversationId", "sources">(),
    task_command<"data_chat_get", &data_chat_get, "app", "db", "conversationId">(),
    task_command<"data_chat_prune", &data_chat_prune, "app", "db", "keep">(),
    task_command<"data_read_document", &data_read_document, "app", "db", "documentId", "from", "limit">(),
    task_command<"data_document_text", &data_document_text, "app", "db", "documentId", "text">(),
    task_command<"data_image", &data_image, "app", "db", "documentId">(),
    task_command<"data_delete_document", &data_delete_document, "app", "db", "documentId">(),
    task_command<"data_document_pin", &data_document_pin, "app", "db", "documentId", "on">(),
    task_command<"data_search", &data_search, "app", "db", "terms", "datasetIds", "documentIds", "limit">(),
    task_command<"data_query", &data_query, "app", "db", "sql", "datasetIds", "tableIds", "maxRows">(),
};

}  // namespace velmoran::commands::data
