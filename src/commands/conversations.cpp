/*
 * Passes each command straight to the store and returns the store's Result untouched. Nothing is
 * checked, trimmed or logged on the way and no state is kept between calls, so a rule about these
 * records, such as a limit or a required value, has to be enforced in the store or by the caller.
 */
#include "commands/conversations.h"

#include <utility>

namespace velmoran::commands::conversations {

Result<std::vector<store::ConversationSummary>> conversations_list(Db& db) {
    // The store:: in front matters here and in every function below: the command has the same
    // name, so a bare call would match this function too.
    return store::conversations_list(db);
}

Result<std::vector<store::StoredMessage>> conversation_messages(Db& db, std::string id) {
    return store::conversation_messages(db, id);
}

Result<void> conversation_save_message(Db& db, std::string id, std::string title,
                                       store::StoredMessage message, std::optional<std::string> project_id) {
    return store::conversation_save_message(db, id, title, message, project_id);
}

Result<void> conversation_rename(Db& db, std::string id, std::string title) {
    return store::conversation_rename(db, id, title);
}

Result<void> conversation_delete(Db& db, std::string id) {
    return store::conversation_delete(db, id);
}

Result<std::vector<store::Memory>> memory_list(Db& db) {
    return store::memory_list(db);
}

Result<store::Memory> memory_add(Db& db, std::string text, std::string origin,
                                 std::optional<std::string> conversation_id) {
    return store::memory_add(db, text, origin, conversation_id);
}

Result<store::Memory> memory_update(Db& db, std::int64_t id, std::optional<std::string> text,
                                    std::optional<bool> pinned) {
    // A field left out arrives as nullopt, which is different from an empty text or from pinned
    // being false, so it must be passed on as an optional and not given a default.
    return store::memory_update(db, id, text, pinned);
}

Result<void> memory_mark_used(Db& db, std::vector<std::int64_t> ids) {
    return store::memory_mark_used(db, ids);
}

Result<std::vector<std::int64_t>> memory_search(Db& db, std::vector<std::string> terms, std::int64_t limit) {
    // Terms and limit go on as given, so the store decides what an empty list or a limit of zero
    // finds.
    return store::memory_search(db, terms, limit);
}

Result<void> memory_delete(Db& db, std::int64_t id) {
    return store::memory_delete(db, id);
}

Result<std::uint64_t> memory_clear(Db& db) {
    return store::memory_clear(db);
}

Result<bool> memory_enabled(Db& db) {
    return store::memory_enabled(db);
}

Result<void> memory_enabled_set(Db& db, bool enabled) {
    return store::memory_enabled_set(db, enabled);
}

Result<bool> memory_with_cloud(Db& db) {
    return store::memory_with_cloud(db);
}

Result<void> memory_with_cloud_set(Db& db, bool on) {
    return store::memory_with_cloud_set(db, on);
}

Result<std::vector<store::Project>> projects_list(Db& db) {
    return store::projects_list(db);
}

Result<void> project_touch(Db& db, std::string id) {
    return store::project_touch(db, id);
}

}  // namespace velmoran::commands::conversations
