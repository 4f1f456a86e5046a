/*
 * Runs a browser sign-in in two halves. connect_github makes the state and the PKCE verifier,
 * opens the loopback listener, spawns finish_github_sign_in into the pending sign-in slot and then
 * opens the browser. The spawned task waits for a request with the right state, trades its code
 * for tokens through the account website, reads the user, saves, and answers the browser and then
 * the app. Replacing or emptying the slot aborts the task, so the waits that an abort does not
 * unwind are followed by a check of sign_in_aborted.
 */
#include "connectors/github_sign_in.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "account/account.h"
#include "connectors/account_tokens.h"
#include "connectors/state.h"
#include "connectors/storage.h"
#include "url/form.h"

namespace velmoran::connectors {

namespace {

bool is_code(std::string_view code) {
    // all_of is true for an empty range, so an empty code has to be turned away here. 256 bytes
    // still pass, 257 do not.
    if (code.empty() || code.size() > kMaxCodeBytes) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// The listener's check of every browser request; it holds what it compares against by value.
struct GitHubCallbackCheck {
    std::string state;
    std::optional<CallbackOutcome> operator()(std::string_view target) const {
        return read_callback_query(target, state);
    }
};

// On success the last two places hold the account's login and true instead.
oauth::ResultPage failure_page(std::string detail) {
    return oauth::ResultPage{std::string(kNotConnectedTitle), std::move(detail), std::nullopt, false};
}

// Saves the tokens, then the record with the choices of the record it replaces. One job on the
// blocking pool: both keychain and store wait, and an abort must not come between the two.
struct SaveSignIn {
    // These pointers borrow from redeem's frame and from the host, so redeem must stay suspended
    // until the job has ended.
    const std::string* service;
    store::Db* db;
    const Tokens* tokens;
    const Connection* record;

    Result<void> operator()() const {
        // A failure here returns before the list is touched, so no record is written for tokens
        // that were not stored.
        TRY(save_tokens(*service, kGitHubId, record->account, *tokens));
        return change_connections(*db, [this](std::vector<Connection>& list) -> Result<void> {
            keep_choices(list, *record);
            return {};
        });
    }
};

// Steps from the code to the saved connection: the exchange, the user, the save. The record as built,
// or the sentence for the page and the event; nothing (after the save) when the task was aborted.
boost::asio::awaitable<std::optional<Result<Connection>>> redeem(const GitHubSignInHost& host,
                                                                 std::string code, std::string verifier,
                                                                 std::string redirect_uri) {
    const TokenContext& context = host.context;
    framework::Clock& clock = context.runtime->clock();
    json::Object body;
    body.set("code", json::Value(std::move(code)));
    // The authorize address carried only the challenge made from this verifier; sending the
    // verifier now proves that the exchange comes from whoever began the sign-in.
    body.set("codeVerifier", json::Value(std::move(verifier)));
    body.set("grant", json::Value("code"));
    // OAuth wants the same redirect address here as in the authorize request; both are taken from
    // loopback.redirect_uri.
    body.set("redirectUri", json::Value(std::move(redirect_uri)));
    // Named before the co_await: g++ 12 destroys temporaries inside one twice.
    json::Value request(std::move(body));
    const std::string id(kGitHubId);
    auto tokens = co_await account_token_swap(context.website, id, std::move(request), clock);
    if (!tokens) co_return Result<Connection>(fail(std::move(tokens.error().message)));
    // The login read here is the account under which both tokens and record are saved, so it has
    // to come before the save. If it fails, nothing has been stored yet.
    auto user =
        co_await fetch_github_user(context.website, context.connectors->github().api_origin, tokens->access);
    if (!user) co_return Result<Connection>(fail(std::move(user.error().message)));

    Connection record;
    record.id = std::string(kGitHubId);
    record.account = std::move(user->login);
    record.account_name = std::move(user->name);
    record.connected_at = static_cast<std::int64_t>(now_secs(clock));
    const SaveSignIn job{&context.service, host.db, &*tokens, &record};
    auto saving = context.runtime->blocking(job);
    Result<void> saved = co_await std::move(saving);
    // Looked at before the save's result, so an aborted sign-in reports neither success nor a
    // failed save.
    if (co_await sign_in_aborted()) co_return std::nullopt;
    if (!saved) co_return Result<Connection>(fail(std::move(saved.error())));
    // Done after the save, so that a session opened from now on finds the new tokens.
    forget_session(*context.connectors, kGitHubId, record.account);
    co_return Result<Connection>(std::move(record));
}

}  // namespace

boost::asio::awaitable<bool> sign_in_aborted() {
    // An awaited coroutine shares the cancellation state of the task that awaits it, so this
    // helper sees an abort of its caller's task.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

boost::asio::awaitable<std::optional<SignInCallback>> wait_for_callback(oauth::Loopback& loopback,
                                                                        CallbackCheck check,
                                                                        framework::Clock& clock,
                                                                        std::string_view timed_out,
                                                                        const ReportError& report) {
    auto waited =
        co_await oauth::wait_for_browser(loopback, std::move(check), clock, oauth::kBrowserDeadline);
    // An abort can end the wait as a failed accept; it is still an abort, which says nothing.
    if (co_await sign_in_aborted()) co_return std::nullopt;
    if (!waited) {
        report(waited.error().message);
        co_return std::nullopt;
    }
    // The wait has two layers: an error when it failed, an empty optional when the deadline
    // passed. The empty one is reported here and returned as it is, so a caller that gets nothing
    // must not report again.
    if (!*waited) report(std::string(timed_out));
    co_return std::move(*waited);
}

boost::asio::awaitable<void> fail_in_browser(oauth::Connection connection, oauth::ResultPage page,
                                             std::string_view short_name, const ReportError& report,
                                             std::string message) {
    std::string name(short_name);
    co_await oauth::send_result_page(std::move(connection), std::move(page), std::move(name));
    if (co_await sign_in_aborted()) co_return;
    report(message);
}

std::string authorize_url(const GitHubSettings& github, std::string_view state, std::string_view challenge,
                          std::string_view redirect_uri) {
    // The values go in unescaped because form_encode does the escaping; the scope, for one,
    // contains spaces.
    const url::FormPairs query{
        {"client_id", github.oauth_client_id},
        {"redirect_uri", std::string(redirect_uri)},
        {"scope", std::string(kGitHubScope)},
        {"state", std::string(state)},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", std::string(oauth::kPkceMethod)},
        {"prompt", "select_account"},
    };
    return "https://" + github.host + "/login/oauth/authorize?" + url::form_encode(query);
}

std::optional<CallbackOutcome> read_callback_query(std::string_view target, std::string_view expected_state) {
    auto pairs = oauth::parse_callback(target);
    if (!pairs) return std::nullopt;
    // These point into pairs, so what is returned must be a copy of the text.
    const std::string* state = nullptr;
    const std::string* code = nullptr;
    const std::string* error = nullptr;
    const std::string* description = nullptr;
    for (const auto& [name, value] : *pairs) {
        if (name == "state") state = &value;
        if (name == "code") code = &value;
        if (name == "error") error = &value;
        if (name == "error_description") description = &value;
    }
    // The state is tested before anything else is believed: a request without it, or with another
    // one, does not count as this sign-in's callback, even if it carries an error.
    if (!state || *state != expected_state) return std::nullopt;
    if (code) {
        // A malformed code gives nothing even when an error stands beside it; the error is not
        // used as a fallback.
        if (!is_code(*code)) return std::nullopt;
        return CallbackOutcome{CallbackOutcome::Kind::Code, *code};
    }
    // With error=access_denied and no description the text is "access_denied"; with a description
    // the error's own word is dropped.
    if (error) return CallbackOutcome{CallbackOutcome::Kind::Denied, description ? *description : *error};
    return std::nullopt;
}

boost::asio::awaitable<Result<void>> connect_github(std::shared_ptr<GitHubSignInHost> host, std::string id) {
    if (id != kGitHubId) co_return fail("Unknown connector: {}", id);
    CO_TRY_LET(device_token, account::read_device_token(host->context.website));
    if (!device_token) co_return fail(std::string(kAccountFirstText));
    Connectors& connectors = *host->context.connectors;
    // The refusals above leave an earlier sign-in waiting. From here on it is gone, even if the
    // listener below can't be opened.
    set_pending_sign_in(connectors, std::nullopt);

    std::string state = oauth::random_token();
    std::string verifier = oauth::random_token();
    CO_TRY_LET(loopback, co_await oauth::prepare_listener());
    const std::string challenge = oauth::pkce_challenge(verifier);
    // Built before the spawn, which moves loopback and state away.
    const std::string address = authorize_url(connectors.github(), state, challenge, loopback.redirect_uri);

    // Spawned and put in the slot before the browser opens, so the listener is attended when the
    // browser returns and a failed opening has a task to abort.
    framework::TaskHandle task = host->context.runtime->spawn_abortable(
        finish_github_sign_in(host, std::move(loopback), std::move(state), std::move(verifier)));
    set_pending_sign_in(connectors, std::move(task));
    if (auto opened = host->open_url(address); !opened) {
        // Ends the task just started, which would otherwise wait for a browser that was not
        // opened.
        set_pending_sign_in(connectors, std::nullopt);
        co_return fail("Could not open the browser: {}", opened.error().message);
    }
    co_return Result<void>{};
}

boost::asio::awaitable<void> finish_github_sign_in(std::shared_ptr<GitHubSignInHost> host,
                                                   oauth::Loopback loopback, std::string state,
                                                   std::string verifier) {
    framework::Clock& clock = host->context.runtime->clock();
    const std::string short_name = host->context.connectors->window().app_short_name;
    CallbackCheck check = GitHubCallbackCheck{std::move(state)};
    auto waited = co_await wait_for_callback(loopback, std::move(check), clock, kSignInTimedOutText,
                                             host->connect_error);
    if (!waited) co_return;
    // The connection is kept apart from the outcome because the browser gets its page only after
    // the code has been redeemed.
    oauth::Connection connection = std::move(waited->connection);
    CallbackOutcome outcome = std::move(waited->outcome);
    if (outcome.kind == CallbackOutcome::Kind::Denied) {
        // The browser page shows GitHub's explanation, so "access_denied" becomes
        // "access_denied."; the app gets the fixed sentence instead.
        oauth::ResultPage page = failure_page(outcome.text + ".");
        std::string message(kAccessDeniedText);
        co_await fail_in_browser(std::move(connection), std::move(page), short_name, host->connect_error,
                                 std::move(message));
        co_return;
    }

    auto redeemed =
        co_await redeem(*host, std::move(outcome.text), std::move(verifier), loopback.redirect_uri);
    // Nothing means aborted: neither the browser nor the app is told.
    if (!redeemed) co_return;
    if (!*redeemed) {
        std::string message = std::move(redeemed->error().message);
        // The page takes a copy of the message, which must happen before the message is moved into
        // the call below.
        oauth::ResultPage page = failure_page(message);
        co_await fail_in_browser(std::move(connection), std::move(page), short_name, host->connect_error,
                                 std::move(message));
        co_return;
    }
    // The first star opens the optional, the second the result; both were checked above.
    const Connection& record = **redeemed;
    oauth::ResultPage page{std::string(kConnectedTitle), std::string(kConnectedMessage), record.account,
                           true};
    co_await oauth::send_result_page(std::move(connection), std::move(page), short_name);
    if (co_await sign_in_aborted()) co_return;
    // The window's focus function may be unset, and calling an empty std::function throws.
    if (const auto& focus = host->context.connectors->window().focus_main_window) focus();
    host->connected(record);
}

}  // namespace velmoran::connectors
