// conversations.h: the conversation, memory and project-record commands. Each reads its arguments and
// runs the store operation of the same name; all of them answer on the IPC thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "store/store.h"

namespace velmoran::commands::conversations {

using Db = store::Db;

// An empty list and a failed read are different answers: the first is a value, the second the
// error side of the Result.
Result<std::vector<store::ConversationSummary>> conversations_list(Db& db);
Result<std::vector<store::StoredMessage>> conversation_messages(Db& db, std::string id);
// The project is optional, so a caller outside any project leaves projectId out and need not send
// an empty string.
Result<void> conversation_save_message(Db& db, std::string id, std::string title,
                                       store::StoredMessage message, std::optional<std::string> project_id);
Result<void> conversation_rename(Db& db, std::string id, std::string title);
Result<void> conversation_delete(Db& db, std::string id);

Result<std::vector<store::Memory>> memory_list(Db& db);
Result<store::Memory> memory_add(Db& db, std::string text, std::string origin,
                                 std::optional<std::string> conversation_id);
// Text and pinned are separate optionals, so one call can carry either or both. The answer is a
// whole Memory, not just a success mark.
Result<store::Memory> memory_update(Db& db, std::int64_t id, std::optional<std::string> text,
                                    std::optional<bool> pinned);
Result<void> memory_mark_used(Db& db, std::vector<std::int64_t> ids);
// Answers with ids only, in the same type that memory_mark_used and memory_update take, so the
// texts have to come from another command.
Result<std::vector<std::int64_t>> memory_search(Db& db, std::vector<std::string> terms, std::int64_t limit);
Result<void> memory_delete(Db& db, std::int64_t id);
Result<std::uint64_t> memory_clear(Db& db);
// This switch and memory_with_cloud each have their own read and set command. A read can fail, so
// an error must not be taken for "off".
Result<bool> memory_enabled(Db& db);
Result<void> memory_enabled_set(Db& db, bool enabled);
Result<bool> memory_with_cloud(Db& db);
Result<void> memory_with_cloud_set(Db& db, bool on);

Result<std::vector<store::Project>> projects_list(Db& db);
Result<void> project_touch(Db& db, std::string id);

// Each row binds a command name to its function and then names the arguments in parameter order,
// so a new or moved parameter needs the same change here. For instance, conversation_save_message
// has five parameters and five keys, its project_id coming in as "projectId". Callers use these
// strings, so renaming a C++ parameter alone changes nothing for them. The array's type is
// deduced, which requires every row to have the same type.
inline constexpr std::array kConversationCommands{
    sync_command<"conversations_list", &conversations_list, "db">(),
    sync_command<"conversation_messages", &conversation_messages, "db", "id">(),
    sync_command<"conversation_save_message", &conversation_save_message, "db", "id", "title", "message",
                 "projectId">(),
    sync_command<"conversation_rename", &conversation_rename, "db", "id", "title">(),
    sync_command<"conversation_delete", &conversation_delete, "db", "id">(),
    sync_command<"memory_list", &memory_list, "db">(),
    sync_command<"memory_add", &memory_add, "db", "text", "origin", "conversationId">(),
    sync_command<"memory_update", &memory_update, "db", "id", "text", "pinned">(),
    sync_command<"memory_mark_used", &memory_mark_used, "db", "ids">(),
    sync_command<"memory_search", &memory_search, "db", "terms", "limit">(),
    sync_command<"memory_delete", &memory_delete, "db", "id">(),
    sync_command<"memory_clear", &memory_clear, "db">(),
    sync_command<"memory_enabled", &memory_enabled, "db">(),
    sync_command<"memory_enabled_set", &memory_enabled_set, "db", "enabled">(),
    sync_command<"memory_with_cloud", &memory_with_cloud, "db">(),
    sync_command<"memory_with_cloud_set", &memory_with_cloud_set, "db", "on">(),
    sync_command<"projects_list", &projects_list, "db">(),
    sync_command<"project_touch", &project_touch, "db", "id">(),
};

}  // namespace velmoran::commands::conversations
