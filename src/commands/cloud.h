// cloud.h: the cloud commands: chatting with a provider and stopping it, the connection list, its
// deletion, and the keychain notice.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/connections.h"  // the cloud module; a bare "cloud.h" would name this file
#include "cloud/models.h"
#include "cloud/save.h"
#include "commands/command.h"
#include "framework/channel.h"
#include "json/value.h"
#include "relay/cancel_registry.h"
#include "store/store.h"

namespace velmoran::commands::cloud {

using velmoran::cloud::Cloud;
using velmoran::cloud::ConnectionWithKey;

// The five built-in connections, then the stored ones, each with whether its key is there. The
// credential store is asked once per connection on every call: a key added or removed by another tool
// shows at once.
std::vector<ConnectionWithKey> cloud_connections(Cloud& cloud);

// Removes the connection's key and, for a connection of the user's own, the connection; then saves the
// list. Nothing is saved when the key can't be removed.
Result<void> cloud_connection_delete(Cloud& cloud, store::Db& db, std::string id);

// A sentence for the settings page and the model picker when no Secret Service answers on the session
// bus, so keys could not be kept, or when its collection is locked, so saved keys can't be read and
// chats go out without them; none when keys can be used.
std::optional<std::string> keychain_notice();

inline constexpr std::string_view kNoKeychainNotice =
    "No system keychain is answering, so API keys can't be saved. Install and start a Secret Service "
    "such as GNOME Keyring or KeePassXC, then open this page again.";

inline constexpr std::string_view kLockedKeychainNotice =
    "The system keychain is locked, so saved API keys can't be read and chats are sent without them. "
    "Unlock it (in Passwords and Keys, or by signing in again), then open this page again.";

// Relays one answer of the connection's provider into `onChunk` as it arrives; null once it ended or
// was stopped.
boost::asio::awaitable<Result<void>> cloud_chat(Cloud& cloud, CancelRegistry& cancels, std::string request_id,
                                                std::string connection_id, std::string model,
                                                json::Value body, std::optional<bool> ollama,
                                                framework::Channel on_chunk);

// The connection's models: the names typed into it, then those its provider lists.
boost::asio::awaitable<Result<std::vector<velmoran::cloud::CloudModel>>> cloud_models(Cloud& cloud,
                                                                                      std::string id);

// Adds or changes a connection once a listing with its key succeeded, keeping the key and the list.
boost::asio::awaitable<Result<velmoran::cloud::SaveResult>> cloud_connection_save(
    Cloud& cloud, store::Db& db, velmoran::cloud::Connection connection, std::optional<std::string> secret);

// Stops the chat of that request id, or the one about to start with it.
void cloud_chat_cancel(CancelRegistry& cancels, std::string request_id);

inline constexpr std::array kCloudCommands{
    task_command<"cloud_chat", &cloud_chat, "cloud", "cancels", "requestId", "connectionId", "model", "body",
                 "ollama", "onChunk">(),
    sync_command<"cloud_chat_cancel", &cloud_chat_cancel, "cancels", "requestId">(),
    task_command<"cloud_models", &cloud_models, "cloud", "id">(),
    task_command<"cloud_connection_save", &cloud_connection_save, "cloud", "db", "connection", "secret">(),
    sync_command<"cloud_connections", &cloud_connections, "cloud">(),
    sync_command<"cloud_connection_delete", &cloud_connection_delete, "cloud", "db", "id">(),
    sync_command<"keychain_notice", &keychain_notice>(),
};

}  // namespace velmoran::commands::cloud
