// sign_in.h: connecting this computer to an account. The website's sign-in page opens in the browser,
// which comes back to a loopback listener with a one-time code; the code and a PKCE verifier only this
// app knows are exchanged for the device token. When the browser can't reach the listener, the user
// pastes the code (or the address the browser shows) instead. At most one sign-in waits at a time.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/records.h"
#include "base/error.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "oauth/loopback.h"

namespace velmoran::account {

inline constexpr std::size_t kSignInCodeLength = 43;
// After this long without the browser, the frontend offers to paste the code.
inline constexpr auto kPasteHintDelay = std::chrono::seconds(30);
// How often the browser's return looks again while a pasted code is being exchanged.
inline constexpr auto kPasteYield = std::chrono::milliseconds(100);
// The exchange is tried twice, this far apart: a code stays valid for longer than a network hiccup.
inline constexpr auto kExchangeRetryDelay = std::chrono::seconds(1);

// Which path exchanges the code: the browser's return or a paste moves it from Waiting to Finishing by
// compare-exchange, so exactly one exchange runs at a time; Finished is final.
enum class Phase : std::uint8_t { Waiting = 0, Finishing = 1, Finished = 2 };

struct LoginAttempt {
    LoginAttempt(std::string state_value, std::string verifier_value)
        : state(std::move(state_value)), verifier(std::move(verifier_value)) {}
    const std::string state;     // ties the browser's return to this sign-in
    const std::string verifier;  // the PKCE code verifier
    std::atomic<Phase> phase{Phase::Waiting};
    // Set when the sign-in was replaced or cancelled: its task answers and announces nothing more.
    std::atomic<bool> stopped{false};

    bool advance(Phase from, Phase to) { return phase.compare_exchange_strong(from, to); }
};

// The managed state "login": the waiting sign-in's task and attempt, or nothing.
class LoginWait {
public:
    struct Entry {
        framework::TaskHandle task;
        std::shared_ptr<LoginAttempt> attempt;
    };
    // `focus_main_window` brings the main window forward when a sign-in succeeds (the window host's).
    explicit LoginWait(std::function<void()> focus_main_window = {})
        : focus_main_window_(std::move(focus_main_window)) {}
    const std::function<void()>& focus_main_window() const { return focus_main_window_; }

    // Swaps the slot; a sign-in that was there is finished and its task stopped (which closes its
    // listener and any browser connection unanswered).
    void replace(std::optional<Entry> next);
    std::shared_ptr<LoginAttempt> current() const;

private:
    const std::function<void()> focus_main_window_;
    mutable std::mutex mutex_;
    std::optional<Entry> slot_;
};

// What a sign-in needs from the app around it. Every member outlives the sign-in's tasks.
struct SignInHost {
    framework::Runtime* runtime = nullptr;
    Website site;
    std::filesystem::path local_data_dir;  // where the install id lives
    // The three events of a sign-in, to the main page: "account-signed-in" with the profile,
    // "account-login-error" with the message, "account-login-paste" without payload.
    std::function<void(const AccountProfile& profile)> signed_in;
    std::function<void(const std::string& message)> login_error;
    std::function<void()> login_paste;
    // Opens an address in the default browser.
    std::function<Result<void>(const std::string& address)> open_url;
    // Brings the main window forward.
    std::function<void()> focus_main_window;
};

// Registers a sign-in with the website, starts waiting for the browser and opens the sign-in page.
boost::asio::awaitable<Result<void>> start_login(std::shared_ptr<SignInHost> host, LoginWait& wait);

// Finishes the waiting sign-in with a pasted code or address.
boost::asio::awaitable<Result<void>> submit_login_code(std::shared_ptr<SignInHost> host, LoginWait& wait,
                                                       std::string text);

// The code of a return address that belongs to this sign-in: path "/callback", exactly the two
// parameters `code` (43 characters of A-Z a-z 0-9 - _) and `state` (equal to `expected_state`).
std::optional<std::string> parse_callback_query(std::string_view target, std::string_view expected_state);

// A pasted text: the code itself, or an address holding "/callback?" for this sign-in.
Result<std::string> parse_sign_in_code(std::string_view text, std::string_view expected_state);

// Exchanges the code for the device token (two tries), stores the token and gives the profile. A token
// the credential store refuses is revoked at the website again.
boost::asio::awaitable<Result<AccountProfile>> exchange_code(const Website& site, framework::Clock& clock,
                                                             std::string code, std::string verifier);

}  // namespace velmoran::account
