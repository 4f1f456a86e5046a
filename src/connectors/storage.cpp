/*
 * Turns the stored list of connections into records and back, and moves one connection's tokens in
 * and out of the keychain. Writes of the list go through change_connections, which reads, changes
 * and writes it in one transaction; the two loaders only read, and pass over elements that do not
 * parse. find_connection and keep_choices work on a list already in memory. The three token
 * functions build their entry name with secret_account, so they agree on which entry belongs to a
 * connection.
 */
#include "connectors/storage.h"

#include <algorithm>

#include "base/hex.h"
#include "keychain/keychain.h"

namespace velmoran::connectors {

namespace {

// Five random bytes: ten hexadecimal digits after the "c-".
constexpr std::size_t kIdBytes = 5;

}  // namespace

StoredList read_stored_list(std::string_view text) {
    StoredList list;
    auto elements = json::element_texts(text);
    if (!elements) return list;
    list.records.reserve(elements->size());
    for (std::string_view element : *elements) {
        // Of three elements whose second does not parse, the first and third become records and
        // `kept` gets its own copy of the second's text. stored_list_json then writes them as
        // first, third, second.
        if (auto record = json::from_text<Connection>(element))
            list.records.push_back(std::move(*record));
        else
            list.kept.emplace_back(element);
    }
    return list;
}

std::string stored_list_json(const StoredList& list) {
    std::string out = json::to_text(list.records);
    if (list.kept.empty()) return out;
    out.pop_back();  // the closing bracket
    for (const std::string& element : list.kept) {
        // With no records only "[" is left here, so a length of 1 means that the first kept
        // element takes no comma.
        if (out.size() > 1) out += ',';
        out += element;
    }
    out += ']';
    return out;
}

Result<std::vector<Connection>> load_connections(store::Db& db) {
    auto text = TRY(store::load_connectors_setting(db));
    if (!text) return std::vector<Connection>{};
    return read_stored_list(*text).records;
}

Result<std::string> load_connections_json(store::Db& db) {
    auto text = TRY(store::load_connectors_setting(db));
    std::string out = "[";
    if (text) {
        if (auto elements = json::element_texts(*text)) {
            for (std::string_view element : *elements) {
                auto record = json::from_text<Connection>(element);
                if (!record) continue;
                // Judged by the text written so far, not by position, so a skipped first element
                // leaves no leading comma.
                if (out.size() > 1) out += ',';
                json::write(out, *record);
            }
        }
    }
    out += ']';
    return out;
}

Result<void> change_connections(store::Db& db,
                                const std::function<Result<void>(std::vector<Connection>&)>& change) {
    // The inner result is the change's own answer; only the outer one is the store's, which `run` words.
    // The write lock is taken before the read, so no other writer of the file comes between the two.
    auto outcome = TRY(db.run([&](store::Connection& c) -> Result<Result<void>> {
        return c.immediate_transaction([&]() -> Result<Result<void>> {
            auto text = TRY(store::get_setting(c, store::kConnectorsKey));
            StoredList list = text ? read_stored_list(*text) : StoredList{};
            auto changed = change(list.records);
            if (changed) TRY(store::put_setting(c, store::kConnectorsKey, stored_list_json(list)));
            // Built in place, the answer of `change` becomes the value of the outer Result, so
            // even its failure is not taken for one of the store's.
            return Result<Result<void>>(tl::in_place, std::move(changed));
        });
    }));
    return outcome;
}

// Overwrites the records stored when the transaction runs, also those added since the caller
// loaded its list. A change that builds on the current records belongs in change_connections.
Result<void> save_connections(store::Db& db, std::vector<Connection> list) {
    return change_connections(db, [&](std::vector<Connection>& records) -> Result<void> {
        records = std::move(list);
        return {};
    });
}

// The pointer leads into `list` itself, so adding or erasing elements can leave it dangling; null
// means no match.
Connection* find_connection(std::vector<Connection>& list, std::string_view id, std::string_view account) {
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Connection& c) { return c.id == id && c.account == account; });
    return at == list.end() ? nullptr : &*at;
}

const Connection* find_connection(const std::vector<Connection>& list, std::string_view id,
                                  std::string_view account) {
    return find_connection(const_cast<std::vector<Connection>&>(list), id, account);
}

void keep_choices(std::vector<Connection>& list, Connection record) {
    // The choices are copied before the erase below, because `old` points into the list.
    if (const Connection* old = find_connection(list, record.id, record.account)) {
        record.read_only = old->read_only;
        record.off_tools = old->off_tools;
    }
    std::erase_if(list,
                  [&](const Connection& c) { return c.id == record.id && c.account == record.account; });
    list.push_back(std::move(record));
}

// Entries are found by this exact text, so a change of its form would put those already saved out
// of reach.
std::string secret_account(std::string_view id, std::string_view account) {
    std::string out = "connector:";
    out += id;
    out += ':';
    out += account;
    return out;
}

Result<std::optional<Tokens>> read_tokens(std::string_view service, std::string_view id,
                                          std::string_view account) {
    auto secret = keychain::read_secret_recent(service, secret_account(id, account), true);
    if (!secret) {
        // A missing entry is a success without a value, which callers can tell from a keychain
        // that failed to answer.
        if (secret.error().kind == keychain::KeychainError::Kind::NoEntry) return std::optional<Tokens>{};
        return fail(std::string(kReadTokensText) + keychain::error_text(secret.error()));
    }
    auto tokens = json::from_text<Tokens>(*secret);
    if (!tokens) return std::optional<Tokens>{};
    return std::optional<Tokens>(std::move(*tokens));
}

Result<void> save_tokens(std::string_view service, std::string_view id, std::string_view account,
                         const Tokens& tokens) {
    auto written = keychain::write_secret(service, secret_account(id, account), to_json(tokens));
    if (!written) return fail(std::string(kSaveTokensText) + keychain::error_text(written.error()));
    return {};
}

Result<void> remove_tokens(std::string_view service, std::string_view id, std::string_view account) {
    auto removed = keychain::delete_secret(service, secret_account(id, account));
    if (!removed && removed.error().kind != keychain::KeychainError::Kind::NoEntry)
        return fail(std::string(kRemoveTokensText) + keychain::error_text(removed.error()));
    return {};
}

std::string new_id() {
    return "c-" + hex::random(kIdBytes);
}

std::uint64_t now_secs(const framework::Clock& clock) {
    const std::int64_t ms = clock.now_ms();
    // A negative time is caught before the cast: -2000 ms would become -2 and wrap to a huge
    // unsigned number. 1999 ms gives 1.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

}  // namespace velmoran::connectors
