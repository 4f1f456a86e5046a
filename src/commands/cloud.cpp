#include "commands/cloud.h"

#include "cloud/chat.h"
#include "cloud/requests.h"
#include "keychain/service_probe.h"

namespace velmoran::commands::cloud {

std::vector<ConnectionWithKey> cloud_connections(Cloud& cloud) {
    return velmoran::cloud::cloud_connections(cloud);
}

Result<void> cloud_connection_delete(Cloud& cloud, store::Db& db, std::string id) {
    TRY(velmoran::cloud::cloud_connection_delete(cloud, id));
    return velmoran::cloud::save_connections(db, cloud);
}

boost::asio::awaitable<Result<void>> cloud_chat(Cloud& cloud, CancelRegistry& cancels, std::string request_id,
                                                std::string connection_id, std::string model,
                                                json::Value body, std::optional<bool> ollama,
                                                framework::Channel on_chunk) {
    velmoran::cloud::ChatRequest request{std::move(request_id), std::move(connection_id), std::move(model),
                                         std::move(body), ollama.value_or(false)};
    co_return co_await velmoran::cloud::cloud_chat(cloud, cancels, std::move(request), on_chunk);
}

boost::asio::awaitable<Result<std::vector<velmoran::cloud::CloudModel>>> cloud_models(Cloud& cloud,
                                                                                      std::string id) {
    // A copy: a save or delete meanwhile does not change a listing under way.
    auto connection = velmoran::cloud::connection(cloud, id);
    if (!connection) co_return fail(std::move(connection.error()));
    auto credential = velmoran::cloud::require_account(cloud, *connection);
    if (!credential) co_return fail(std::move(credential.error()));
    co_return co_await velmoran::cloud::list_models(std::move(*connection), std::move(*credential), cloud);
}

boost::asio::awaitable<Result<velmoran::cloud::SaveResult>> cloud_connection_save(
    Cloud& cloud, store::Db& db, velmoran::cloud::Connection connection, std::optional<std::string> secret) {
    co_return co_await velmoran::cloud::save_connection(cloud, db, std::move(connection), std::move(secret));
}

void cloud_chat_cancel(CancelRegistry& cancels, std::string request_id) {
    cancels.cancel(request_id);
}

std::optional<std::string> keychain_notice() {
    if (!keychain::secret_service_answers()) return std::string(kNoKeychainNotice);
    // A locked store is not an error of the chat (a key that can't be read is no key), so this is where
    // the user learns why a saved key is not used.
    if (keychain::default_collection_locked()) return std::string(kLockedKeychainNotice);
    return std::nullopt;
}

}  // namespace velmoran::commands::cloud
