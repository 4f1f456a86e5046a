// keychain.h: the one way into the system's credential store (the Secret Service, through libsecret).
//
// An entry is named by a service (always the app identifier, passed by the caller) and an account.
// Text entries are stored as bytes with the content type "text/plain" and checked as UTF-8 when read;
// raw entries are kept byte for byte. There is no fallback store: without a Secret Service every
// operation fails. All calls block; never hold a lock across one.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmoran::keychain {

struct KeychainError {
    enum class Kind { NoEntry, Other };
    Kind kind = Kind::Other;
    std::string text;  // the store's description (Other only)

    static KeychainError no_entry() { return {Kind::NoEntry, {}}; }
    static KeychainError other(std::string text) { return {Kind::Other, std::move(text)}; }
    bool operator==(const KeychainError&) const = default;
};

template <class T>
using KeychainResult = tl::expected<T, KeychainError>;

KeychainResult<std::string> read_secret(std::string_view service, std::string_view account);
KeychainResult<std::string> read_secret_raw(std::string_view service, std::string_view account);
KeychainResult<void> write_secret(std::string_view service, std::string_view account, std::string_view text);
KeychainResult<void> write_secret_raw(std::string_view service, std::string_view account,
                                      std::string_view bytes);
// What read_secret (`text`) or read_secret_raw gives, answered from memory when this process read the
// same entry less than a few seconds ago (keychain/recent_secrets.h): for secrets asked for on every
// request. A failure other than a missing entry is never kept, so an unlocked store is used at once.
KeychainResult<std::string> read_secret_recent(std::string_view service, std::string_view account, bool text);
// Several entries of one service at once, each result what read_secret (`text`) or read_secret_raw
// would give for it, in the order asked. The searches go to the store together and the secrets they
// find come back in one call, where entry by entry waits for the store once or twice each.
struct Wanted {
    std::string_view account;
    bool text = true;
};
std::vector<KeychainResult<std::string>> read_secrets(std::string_view service,
                                                      std::span<const Wanted> wanted);
// Deleting an entry that doesn't exist succeeds.
KeychainResult<void> delete_secret(std::string_view service, std::string_view account);

// "No matching entry found in secure storage" for NoEntry; the carried text otherwise.
std::string error_text(const KeychainError& error);

}  // namespace velmoran::keychain
