// storage.h: where connections live. The list is one JSON array in the main store's settings under
// "connectors.connections"; each connection's secrets are one `Tokens` entry in the credential store,
// under the app identifier as the service and "connector:{id}:{account}" as the account.
//
// The list is read element by element: an element that does not read as a `Connection` (a newer
// build's record, a hand edit) is kept as it was written and put back after the records on every
// save, so that one bad element never costs the user the others, nor their secrets their record.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/records.h"
#include "framework/clock.h"
#include "store/store.h"

namespace velmoran::connectors {

// The stored list as read: the records that read, and the text of every element that did not.
struct StoredList {
    std::vector<Connection> records;
    std::vector<std::string> kept;
};

// Reads the text of "connectors.connections". Text that is not a JSON array gives an empty list.
StoredList read_stored_list(std::string_view text);
// The records, then the kept elements, as one compact array.
std::string stored_list_json(const StoredList& list);

// The stored records in list order; an absent key gives none. Errors: the store's two sentences.
Result<std::vector<Connection>> load_connections(store::Db& db);
// The same list as compact JSON text, written record by record as each is read, so a long list is never
// held twice over.
Result<std::string> load_connections_json(store::Db& db);

// One change of the list: `change` runs on the records as they stand, inside one transaction under the
// store's lock, and the list is written back when it succeeds. A failure of `change` is the answer as
// it stands, and nothing is written. `change` must not call the keychain or the network.
Result<void> change_connections(store::Db& db,
                                const std::function<Result<void>(std::vector<Connection>&)>& change);

// Replaces the stored records by `list` (the kept elements stay).
Result<void> save_connections(store::Db& db, std::vector<Connection> list);

// The first record of `list` with this id and account, byte for byte.
Connection* find_connection(std::vector<Connection>& list, std::string_view id, std::string_view account);
const Connection* find_connection(const std::vector<Connection>& list, std::string_view id,
                                  std::string_view account);

// Puts a new or renewed record at the end of `list`, taking over the `readOnly` flag and `offTools` of
// the first record it replaces; every record of the same connection goes.
void keep_choices(std::vector<Connection>& list, Connection record);

// "connector:{id}:{account}".
std::string secret_account(std::string_view id, std::string_view account);
// The connection's secrets; none when there is no entry or its text does not read as `Tokens`.
Result<std::optional<Tokens>> read_tokens(std::string_view service, std::string_view id,
                                          std::string_view account);
Result<void> save_tokens(std::string_view service, std::string_view id, std::string_view account,
                         const Tokens& tokens);
// An entry that is not there counts as removed.
Result<void> remove_tokens(std::string_view service, std::string_view id, std::string_view account);

// "c-" and ten lower-case hexadecimal digits from five random bytes.
std::string new_id();
// Whole seconds since the Unix epoch on `clock`, fractions dropped; 0 before 1970.
std::uint64_t now_secs(const framework::Clock& clock);

inline constexpr std::string_view kReadTokensText =
    "Could not read the connector's sign-in from the system keychain: ";
inline constexpr std::string_view kSaveTokensText =
    "Could not save the connector's sign-in in the system keychain: ";
inline constexpr std::string_view kRemoveTokensText =
    "Could not remove the connector's sign-in from the system keychain: ";

}  // namespace velmoran::connectors
