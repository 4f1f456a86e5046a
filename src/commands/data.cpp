/*
 * Runs the commands on datasets, notes, saved models and the data sources of a chat. Each one
 * tidies and checks its input first, so bad input is refused before the database is touched, and
 * then awaits with_store, which gives a Connection to a lambda that makes the DataStore call. The
 * lambdas capture by reference; this works because the arguments are held by value in the
 * coroutine frame, which lives until the await is over. The helpers at the top also give out task
 * ids and word the message for a task that threw.
 */
#include "commands/data.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/text.h"
#include "json/writer.h"

namespace velmoran::commands::data {

namespace {

using velmoran::data::docs::char_count;

// Joins the pieces with single spaces, so "  Sales \n 2024 " becomes "Sales 2024". Text of white
// space alone gives an empty string, which the callers use as their test for blank input.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (std::string_view piece : white_space::split(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

// Written out by hand because std::isxdigit depends on the locale and is undefined for a negative
// char, which a non-ASCII byte can be.
bool is_ascii_hex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool is_ascii_alnum(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// What a panic message looks like quoted: quotes, backslashes and control characters escaped.
void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the "below
        // 0x20" test; as an unsigned byte it doesn't.
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", byte);
                else
                    out += ch;
        }
    }
    out += '"';
}

// Shared by the whole process and holds the last id given out, so the first task gets 1.
std::atomic<std::uint64_t> last_task_id{0};

}  // namespace

// A name that is too long is cut to kMaxNameCharacters, not refused; only a blank one gives
// nullopt, and each caller words its own error for that.
std::optional<std::string> tidy_name(std::string_view text) {
    const std::string joined = collapse_white_space(text);
    if (joined.empty()) return std::nullopt;
    return std::string(utf8::first_characters(joined, kMaxNameCharacters));
}

Result<std::string> tidy_note(std::string_view text) {
    std::string joined = collapse_white_space(text);
    if (joined.empty()) return fail("A note can't be empty");
    // Counted after the white space is collapsed, so runs of spaces don't use up the limit. It
    // counts characters, not bytes, and a note over the limit is refused, not cut.
    if (char_count(joined) > kMaxNoteCharacters) return fail("A note can be at most 500 characters");
    return joined;
}

// Accepts exactly 24 hex digits, a dot and one to five ASCII letters or digits, such as
// "0123456789abcdef01234567.png". No slash or second dot can pass, so an accepted name joined to a
// folder stays directly inside it.
bool valid_picture_file(std::string_view name) {
    constexpr std::size_t kStemBytes = 24;
    constexpr std::size_t kMaxExtensionBytes = 5;
    const std::size_t dot = name.find('.');
    // A name with no dot fails here as well, since npos is not 24, so the substr calls below
    // always have a real position.
    if (dot != kStemBytes) return false;
    for (char ch : name.substr(0, dot))
        if (!is_ascii_hex(ch)) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
    for (char ch : extension)
        if (!is_ascii_alnum(ch)) return false;
    return true;
}

// The error must not be null, as rethrowing a null exception_ptr is undefined. Task 7 failing with
// the text disk full gives: task 7 panicked with message "disk full".
std::string task_failure_text(std::uint64_t id, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string out = fmt::format("task {} panicked with message ", id);
        append_escaped(out, e.what());
        return out;
    } catch (...) {
        // Something thrown that is not a std::exception has no text to quote, so only the id is
        // given.
        return fmt::format("task {} panicked", id);
    }
}

std::uint64_t next_task_id() {
    // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough
    // because the ids only have to differ; no other data is published through the counter.
    return last_task_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- edits ---------------------------------------------------------------------------------------

TaskOf<std::vector<Dataset>> data_list(framework::App& app, DataStore& db) {
    co_return co_await with_store(app, db, [](Connection& c) { return DataStore::list_datasets(c); });
}

Task data_rename(framework::App& app, DataStore& db, std::int64_t id, std::string name) {
    const auto tidy = tidy_name(name);
    if (!tidy) co_return fail("A name can't be empty");
    // The time is read inside the lambda, so it is the moment the change is made and not the
    // moment the command came in.
    co_return co_await with_store(
        app, db, [&](Connection& c) { return DataStore::rename(c, id, *tidy, db.now_millis()); });
}

Task data_local_only(framework::App& app, DataStore& db, std::int64_t id, bool on) {
    co_return co_await with_store(app, db,
                                  [&](Connection& c) { return DataStore::set_local_only(c, id, on); });
}

Task data_delete(framework::App& app, DataStore& db, std::int64_t id) {
    // The rows go first. If that fails, the command ends here with the files untouched, so no
    // dataset is left pointing at a picture that is gone.
    CO_TRY_LET(files,
               co_await with_store(app, db, [&](Connection& c) { return DataStore::delete_dataset(c, id); }));
    // The rows are gone, so nothing names these files any more; one that can't be removed is left.
    for (const std::string& name : files) {
        // The names come from the database, so each is checked before it becomes part of a path to
        // delete; one of another form is skipped.
        if (!valid_picture_file(name)) continue;
        // With an error_code, remove reports a failure instead of throwing, so one stubborn file
        // neither stops the loop nor fails the command.
        std::error_code ignored;
        std::filesystem::remove(db.files / name, ignored);
    }
    co_return Result<void>();
}

Task data_delete_table(framework::App& app, DataStore& db, std::int64_t table_id) {
    co_return co_await with_store(
        app, db, [&](Connection& c) { return DataStore::delete_table(c, table_id, db.now_millis()); });
}

Task data_describe_column(framework::App& app, DataStore& db, std::int64_t table_id, std::int64_t position,
                          std::optional<std::string> description) {
    // Counted as given: the limit is on what the user typed, trimmed or not.
    if (description && char_count(*description) > kMaxDescriptionCharacters)
        co_return fail("A description can be at most 500 characters");
    co_return co_await with_store(app, db, [&](Connection& c) {
        // Stays empty both when no description was given and when it was only white space, so the
        // store sees one form of "none". A description of " Price " is passed on as "Price".
        std::optional<std::string> trimmed;
        if (description) {
            const std::string_view inner = white_space::trim(*description);
            if (!inner.empty()) trimmed.emplace(inner);
        }
        return DataStore::describe_column(c, table_id, position, trimmed);
    });
}

// ---- notes ---------------------------------------------------------------------------------------

TaskOf<DatasetNote> data_note_add(framework::App& app, DataStore& db, std::int64_t dataset_id,
                                  std::string text, std::string origin,
                                  std::optional<std::int64_t> restore_id) {
    auto tidy = tidy_note(text);
    if (!tidy) co_return tl::make_unexpected(std::move(tidy.error()));
    // The match is exact, so "User" or an empty origin is refused.
    if (origin != "user" && origin != "model") co_return fail("origin must be user or model");
    co_return co_await with_store(app, db, [&](Connection& c) {
        return DataStore::add_note(c, dataset_id, *tidy, origin, restore_id, db.now_millis());
    });
}

TaskOf<DatasetNote> data_note_update(framework::App& app, DataStore& db, std::int64_t id, std::string text) {
    auto tidy = tidy_note(text);
    if (!tidy) co_return tl::make_unexpected(std::move(tidy.error()));
    // Only the new text and the time are passed; an update has no way to name a different origin.
    co_return co_await with_store(
        app, db, [&](Connection& c) { return DataStore::update_note(c, id, *tidy, db.now_millis()); });
}

Task data_note_delete(framework::App& app, DataStore& db, std::int64_t id) {
    co_return co_await with_store(app, db, [&](Connection& c) { return DataStore::delete_note(c, id); });
}

// ---- saved models --------------------------------------------------------------------------------

TaskOf<DatasetModel> data_model_save(framework::App& app, DataStore& db, std::int64_t dataset_id,
                                     std::string name, std::string kind, std::string target, json::Value spec,
                                     json::Value metrics) {
    const auto tidy = tidy_name(name);
    if (!tidy) co_return fail("A model needs a name");
    // Turned into text before the store is involved, so the limit is checked against the very
    // bytes that would be saved. This limit is in bytes, unlike those for names and notes.
    const std::string spec_text = json::to_text(spec);
    if (spec_text.size() > kMaxSpecBytes) co_return fail("This model is too big to save");
    co_return co_await with_store(app, db, [&](Connection& c) {
        const std::string metrics_text = json::to_text(metrics);
        return DataStore::save_model(c, dataset_id, *tidy, kind, target, spec_text, metrics_text,
                                     db.now_millis());
    });
}

Task data_model_delete(framework::App& app, DataStore& db, std::int64_t id) {
    co_return co_await with_store(app, db, [&](Connection& c) { return DataStore::delete_model(c, id); });
}

// ---- chat bindings -------------------------------------------------------------------------------

Task data_chat_set(framework::App& app, DataStore& db, std::string conversation_id, ChatSources sources) {
    co_return co_await with_store(
        app, db, [&](Connection& c) { return DataStore::set_chat_sources(c, conversation_id, sources); });
}

TaskOf<ChatSources> data_chat_get(framework::App& app, DataStore& db, std::string conversation_id) {
    // Looks up by the same conversation_id that data_chat_set saves under.
    co_return co_await with_store(app, db,
                                  [&](Connection& c) { return DataStore::chat_sources(c, conversation_id); });
}

TaskOf<std::uint64_t> data_chat_prune(framework::App& app, DataStore& db, std::vector<std::string> keep) {
    co_return co_await with_store(app, db, [&](Connection& c) { return DataStore::prune_chats(c, keep); });
}

}  // namespace velmoran::commands::data
