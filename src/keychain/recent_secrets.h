// recent_secrets.h: what this process read from the credential store in the last few seconds, so a
// secret asked for on every request (a provider's key, once per chat round) is not a round trip to the
// store each time.
//
// Kept only in memory, never written anywhere. An entry lives for a few seconds from the moment it was
// read from the store, so a secret another program changed is seen soon; every write and delete through
// the keychain drops the entry at once. Entries are wiped before their memory is given back, also when
// they expire with nobody asking (a thread of the cache's own sleeps until the next one is due).
// An entry found missing is kept too: a connection without a key asks as often as one with.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmoran::keychain {

// Short enough that a key changed in another program (the desktop's password manager, secret-tool) is
// used within a few seconds; long enough to cover the rounds of one chat turn.
constexpr auto kRecentLifetime = std::chrono::seconds(5);

// Service and account as one key; neither holds a NUL in practice, and the store's attributes are C
// strings, so the two can't run together.
std::string entry_key(std::string_view service, std::string_view account);

class RecentSecrets {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    enum class Wiping { InBackground, OnUseOnly };

    explicit RecentSecrets(std::chrono::steady_clock::duration lifetime, Clock clock = {},
                           Wiping wiping = Wiping::InBackground);
    RecentSecrets(const RecentSecrets&) = delete;
    RecentSecrets& operator=(const RecentSecrets&) = delete;
    ~RecentSecrets();

    // A read from the store takes a ticket first; what it read is kept only if no write or delete
    // dropped anything meanwhile (the value it read may be the one that write replaced).
    struct Ticket {
        std::uint64_t generation = 0;
    };
    Ticket ticket();

    // Nothing: not read lately. Otherwise the entry's bytes, or nullopt for an entry found missing.
    std::optional<std::optional<std::string>> find(std::string_view service, std::string_view account);
    void keep(Ticket ticket, std::string_view service, std::string_view account,
              std::optional<std::string_view> bytes);
    // After every write or delete of the entry, whatever its outcome.
    void drop(std::string_view service, std::string_view account);

    // For tests: the clock that decides when entries expire.
    void set_clock(Clock clock);
    // For benches that time the store's own cost: a new lifetime for what is kept from now on. What
    // is held now is wiped; a lifetime of zero keeps nothing, so every read goes to the store.
    void set_lifetime(std::chrono::steady_clock::duration lifetime);
    // Entries held now, expired or not.
    std::size_t size();

private:
    struct Held {
        std::optional<std::string> bytes;
        std::chrono::steady_clock::time_point expires;
    };
    std::chrono::steady_clock::time_point now_locked() const;
    void wipe_expired_locked();
    void wiper_loop();

    std::chrono::steady_clock::duration lifetime_;
    const Wiping wiping_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable due_;
    std::map<std::string, Held, std::less<>> held_;
    std::uint64_t generation_ = 0;
    bool ending_ = false;
    std::thread wiper_;
};

// The process's one cache, which read_secret_recent answers from and every write and delete drops.
RecentSecrets& recent_secrets();

}  // namespace velmoran::keychain
