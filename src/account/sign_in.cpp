/*
 * Signs the app in through the browser. `start_login` opens a loopback listener, registers the
 * attempt with the website, spawns `sign_in_task` and opens the sign-in page. The code then comes
 * back through the listener or through a paste given to `submit_login_code`; both run
 * `exchange_code`, which trades it for a device token and stores that. The two share one
 * LoginAttempt, and whichever moves its phase from Waiting to Finishing may use the code.
 * LoginWait holds the current attempt, and replacing it stops the one before.
 */
#include "account/sign_in.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/white_space.h"
#include "http/reason.h"
#include "json/writer.h"
#include "url/form.h"
#include "web/failure_text.h"

namespace velmoran::account {

namespace {

constexpr std::string_view kAuthRequestPath = "api/account/desktop-auth-request";
constexpr std::string_view kSignInPagePath = "auth/desktop";
constexpr std::string_view kCompletePagePath = "auth/desktop/complete";
constexpr std::string_view kDeviceTokenPath = "api/account/device-token";

constexpr std::string_view kAlreadyConnected =
    "This app is already connected to an account. Sign out first to connect another account.";
constexpr std::string_view kTooMany = "Too many sign-in attempts. Wait a minute and try again.";
constexpr std::string_view kTimedOut = "Sign-in timed out. Start again when you are ready.";
constexpr std::string_view kNotWaiting = "Sign-in isn't waiting. Start it again from the app.";
constexpr std::string_view kAlreadyFinishing = "Sign-in is already finishing.";
constexpr std::string_view kInvalidExchange = "The account website returned an invalid sign-in response.";
constexpr std::string_view kExpired = "The sign-in code expired or was already used. Start sign-in again.";

bool is_sign_in_code(std::string_view text) {
    return text.size() == kSignInCodeLength && base64::is_url_alphabet(text);
}

// Carries no Authorization header: these posts are made before a device token exists.
http::Request json_post(const Website& site, std::string address, const json::Value& body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(address);
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = json::to_text(body);
    request.pins = site.pins;
    return request;
}

// The status an answer came with, also when its body broke off afterwards.
std::optional<int> answered_status(const http::Outcome<http::Response>& answer) {
    if (answer) return answer->head.status;
    if (answer.error().after_head && answer.error().status) return answer.error().status;
    return std::nullopt;
}

// The validity check of every request that reaches the sign-in's listener.
struct CallbackCheck {
    // The check's own copy, so it doesn't depend on how long the attempt lives.
    std::string state;
    std::optional<std::string> operator()(std::string_view target) const {
        return parse_callback_query(target, state);
    }
};

// One try of the exchange: the profile, or the message and whether a second try may help.
struct TryOutcome {
    std::optional<ExchangeResponse> exchanged;
    std::string message;
    bool final = false;
    bool client_error = false;  // a 4xx that isn't a readable refusal
};

// The arguments are references, so the caller must await this at once and keep them alive until it
// ends. A failure that leaves `final` false, such as no client or no answer, gets a second try.
boost::asio::awaitable<TryOutcome> exchange_once(const Website& site, const std::string& code,
                                                 const std::string& verifier) {
    TryOutcome out;
    auto client = http_client(site);
    if (!client) {
        out.message = std::move(client.error().message);
        co_return out;
    }
    auto address = website_url(site, kDeviceTokenPath);
    if (!address) {
        out.message = std::move(address.error().message);
        co_return out;
    }
    const json::Value body(json::Object{{"code", code}, {"verifier", verifier}});
    http::Request request = json_post(site, std::move(*address), body);
    http::Outcome<http::Response> answer = co_await (*client)->fetch(std::move(request));
    const std::optional<int> status = answered_status(answer);
    if (!status) {
        out.message = web::network_error_text("Couldn't finish signing in", answer.error());
        co_return out;
    }
    // Empty when the body broke off after the head. A 201 then counts as an invalid response, and
    // a 403 as a client error without a readable refusal.
    const std::string_view text = answer ? std::string_view(answer->body) : std::string_view();
    if (*status == 201) {
        auto read = json::from_text<ExchangeResponse>(text);
        if (read)
            out.exchanged = std::move(*read);
        else
            out.message = std::string(kInvalidExchange);
        co_return out;
    }
    // A readable refusal ends the exchange with the website's own words. An unreadable one falls
    // through to the 4xx case below.
    if (*status == 403) {
        if (auto refusal = json::from_text<Refusal>(text)) {
            out.message = std::move(refusal->message);
            out.final = true;
            co_return out;
        }
    }
    // The message stays empty here because the right one depends on which try this was;
    // `exchange_code` fills it in.
    if (*status >= 400 && *status <= 499) {
        out.final = true;
        out.client_error = true;
        co_return out;
    }
    out.message = fmt::format("The account website could not finish sign-in (HTTP {}).",
                              http::status_with_reason(*status));
    co_return out;
}

boost::asio::awaitable<void> finish_browser_page(const Website& site, oauth::Connection connection,
                                                 bool connected) {
    std::optional<std::string> location;
    if (auto page = website_url(site, kCompletePagePath)) {
        const url::FormPairs query{{"result", connected ? "connected" : "failed"}};
        location = *page + "?" + url::form_encode(query);
    }
    co_await oauth::redirect_answer(std::move(connection), "303 See Other", std::move(location));
}

void announce_signed_in(const SignInHost& host, const AccountProfile& profile) {
    // Focusing the window is optional for a host, but `signed_in` is called without a test, so it
    // has to be set.
    if (host.focus_main_window) host.focus_main_window();
    host.signed_in(profile);
}

void report_login_error(const SignInHost& host, const std::string& message) {
    host.login_error(message);
}

boost::asio::awaitable<void> paste_hint_task(std::shared_ptr<SignInHost> host,
                                             std::shared_ptr<LoginAttempt> attempt) {
    // This task is spawned apart from the sign-in task, so aborting that one doesn't end it. It
    // holds its own shares of host and attempt through the sleep and then has to check whether the
    // hint is still wanted.
    co_await host->runtime->clock().sleep_for(kPasteHintDelay);
    if (attempt->phase.load() == Phase::Waiting && !attempt->stopped.load()) host->login_paste();
}

boost::asio::awaitable<void> sign_in_task(std::shared_ptr<SignInHost> host, oauth::Loopback loopback,
                                          std::shared_ptr<LoginAttempt> attempt) {
    host->runtime->spawn(paste_hint_task(host, attempt));
    framework::Clock& clock = host->runtime->clock();
    CallbackCheck check{attempt->state};
    auto waited =
        co_await oauth::wait_for_browser(loopback, std::move(check), clock, oauth::kBrowserDeadline);
    // Two ways to end without a browser: an error from the listener, or a result that holds
    // nothing, which means the deadline passed.
    if (!waited || !*waited) {
        const std::string message = waited ? std::string(kTimedOut) : std::move(waited.error().message);
        // A paste that is finishing, or a replacement, has the last word.
        if (attempt->advance(Phase::Waiting, Phase::Finishing)) {
            attempt->phase.store(Phase::Finished);
            report_login_error(*host, message);
        }
        co_return;
    }
    oauth::Connection connection = std::move((*waited)->connection);
    const std::string code = std::move((*waited)->outcome);

    // The advance fails while a pasted code is being exchanged. If that exchange fails, the phase
    // goes back to Waiting and the browser's code gets its turn on a later round.
    while (!attempt->advance(Phase::Waiting, Phase::Finishing)) {
        // Tested before the phase, because a replaced attempt is marked Finished as well and would
        // otherwise be taken for a sign-in that succeeded.
        if (attempt->stopped.load()) co_return;  // replaced: the browser gets no answer
        if (attempt->phase.load() == Phase::Finished) {
            co_await finish_browser_page(host->site, std::move(connection), true);
            co_return;
        }
        co_await clock.sleep_for(kPasteYield);
    }
    auto exchanged = co_await exchange_code(host->site, clock, code, attempt->verifier);
    if (attempt->stopped.load()) co_return;
    // The browser is answered before the app is told, so its page doesn't wait for the host's
    // handlers. Unlike a failed paste, a failed exchange here ends the attempt: the listener's
    // wait is already over.
    co_await finish_browser_page(host->site, std::move(connection), exchanged.has_value());
    attempt->phase.store(Phase::Finished);
    if (exchanged)
        announce_signed_in(*host, *exchanged);
    else
        report_login_error(*host, exchanged.error().message);
}

}  // namespace

// Installs `next`, or empties the slot when it is none, and stops whatever was there.
void LoginWait::replace(std::optional<Entry> next) {
    std::optional<Entry> previous;
    {
        const std::lock_guard lock(mutex_);
        // Only the swap is done under the lock; the old attempt is stopped after it is released,
        // so `current` is not held up by an abort.
        previous = std::exchange(slot_, std::move(next));
    }
    if (!previous) return;
    // The flags are needed besides the abort: the paste hint and a paste in the middle of its
    // exchange are not part of the aborted task and learn of the replacement only from them.
    previous->attempt->stopped.store(true);
    previous->attempt->phase.store(Phase::Finished);
    previous->task.abort();
}

std::shared_ptr<LoginAttempt> LoginWait::current() const {
    const std::lock_guard lock(mutex_);
    // The caller gets a share of its own, so the attempt stays valid even if it is replaced right
    // after.
    return slot_ ? slot_->attempt : nullptr;
}

std::optional<std::string> parse_callback_query(std::string_view target, std::string_view expected_state) {
    auto pairs = oauth::parse_callback(target);
    if (!pairs) return std::nullopt;
    const std::string* code = nullptr;
    const std::string* state = nullptr;
    // With a repeated name the last value is kept, but the count below refuses the query:
    // "code=A&code=B&state=S" has three pairs. Two codes without a state pass the count and fail
    // for want of the state.
    for (const auto& [name, value] : *pairs) {
        if (name == "code") code = &value;
        if (name == "state") state = &value;
    }
    if (!code || !is_sign_in_code(*code)) return std::nullopt;
    if (pairs->size() != 2) return std::nullopt;
    // The state ties the callback to this attempt, so an answer meant for an earlier sign-in is
    // turned away.
    if (!state || *state != expected_state) return std::nullopt;
    return *code;
}

Result<std::string> parse_sign_in_code(std::string_view text, std::string_view expected_state) {
    const std::string_view trimmed = white_space::trim(text);
    if (trimmed.empty()) return fail("Paste the sign-in code.");
    // Everything before "/callback?" is dropped, so scheme, host and port don't matter. White
    // space ends the address, so words pasted after it are ignored too. Once this marker is found,
    // the text is judged as an address only.
    if (const auto at = trimmed.find("/callback?"); at != std::string_view::npos) {
        const auto pieces = white_space::split(trimmed.substr(at));
        if (auto code = parse_callback_query(pieces.front(), expected_state)) return std::move(*code);
        return fail(
            "That address isn't this sign-in. Copy the address from the browser's address bar and paste it "
            "again.");
    }
    // A bare code brings no state to compare, so only its length and alphabet are checked here.
    // The verifier sent with it lets the website tie it to this attempt.
    if (is_sign_in_code(trimmed)) return std::string(trimmed);
    return fail("Paste the sign-in code, or the whole address from the browser's address bar.");
}

boost::asio::awaitable<Result<AccountProfile>> exchange_code(const Website& site, framework::Clock& clock,
                                                             std::string code, std::string verifier) {
    std::string first_message;
    std::optional<ExchangeResponse> exchanged;
    // At most two tries, with a pause between them. Say the first gets no answer: if the second
    // gets a 404, the network message is returned; if it gets a readable 403, the website's
    // refusal is. A 404 on the first try ends at once with the expired text.
    for (int attempt = 1; attempt <= 2 && !exchanged; ++attempt) {
        if (attempt == 2) co_await clock.sleep_for(kExchangeRetryDelay);
        TryOutcome outcome = co_await exchange_once(site, code, verifier);
        if (outcome.exchanged) {
            exchanged = std::move(outcome.exchanged);
            break;
        }
        // A code the website refuses on the second try may be one the first try used up: the first
        // try's trouble is the one worth telling.
        if (outcome.client_error) outcome.message = attempt == 1 ? std::string(kExpired) : first_message;
        // The second try returns here unless it succeeded, so `exchanged` is set once the loop is
        // left.
        if (outcome.final || attempt == 2) co_return fail(std::move(outcome.message));
        first_message = std::move(outcome.message);
    }
    // A token that can't be stored is of no use to the app, so it is given back to the website.
    // Whether that worked is ignored; the caller hears why saving failed.
    if (auto saved = save_device_token(site, exchanged->deviceToken); !saved) {
        (void)co_await revoke_device_token(site, exchanged->deviceToken);
        co_return fail(std::move(saved.error().message));
    }
    co_return std::move(exchanged->profile);
}

// The frame keeps the host alive, but `wait` is only a reference and must outlive the call.
boost::asio::awaitable<Result<void>> start_login(std::shared_ptr<SignInHost> host, LoginWait& wait) {
    const Website& site = host->site;
    // Checked before the running attempt is replaced, so a refused start leaves that one alone.
    // From the replacement on, the earlier attempt is over even if this start fails.
    CO_TRY_LET(token, read_device_token(site));
    if (token) co_return fail(std::string(kAlreadyConnected));
    wait.replace(std::nullopt);

    std::string state = oauth::random_token();
    std::string verifier = oauth::random_token();
    // From here on the listener closes with this frame on every failure.
    CO_TRY_LET(loopback, co_await oauth::prepare_listener());
    // Only this challenge is sent now. The verifier stays in the app until the exchange, where it
    // shows that the code is redeemed by whoever asked for it.
    const std::string challenge = oauth::pkce_challenge(verifier);

    CO_TRY_LET(client, http_client(site));
    CO_TRY_LET(address, website_url(site, kAuthRequestPath));
    CO_TRY_LET(install, install_id(host->local_data_dir));

    // The redirect address is known only once the listener is open, which is why that comes first.
    const json::Value body(json::Object{{"appVersion", std::string(VELMORAN_VERSION)},
                                        {"codeChallenge", challenge},
                                        {"deviceName", device_label()},
                                        {"installId", install},
                                        {"os", os_name()},
                                        {"redirectUri", loopback.redirect_uri},
                                        {"state", state}});
    http::Request request = json_post(site, std::move(address), body);
    http::Outcome<http::Response> answer = co_await client->fetch(std::move(request));
    const std::optional<int> status = answered_status(answer);
    if (!status)
        co_return fail(
            web::network_error_text("Couldn't reach the account website to sign in", answer.error()));
    if (*status == 429) co_return fail(std::string(kTooMany));
    // The body of the 201 is not read, so an answer that broke off after its head still counts as
    // a start.
    if (*status != 201)
        co_return fail("The account website could not start sign-in (HTTP {}).",
                       http::status_with_reason(*status));

    CO_TRY_LET(page_base, website_url(site, kSignInPagePath));
    const url::FormPairs query{{"state", state}};
    const std::string page = page_base + "?" + url::form_encode(query);

    // Moves the state and verifier away, so the request body and the page address have to be built
    // before this.
    auto attempt = std::make_shared<LoginAttempt>(std::move(state), std::move(verifier));
    framework::TaskHandle task =
        host->runtime->spawn_abortable(sign_in_task(host, std::move(loopback), attempt));
    LoginWait::Entry entry{std::move(task), attempt};
    // In the slot before the browser opens, so a code pasted straight away finds its attempt.
    wait.replace(std::move(entry));

    if (auto opened = host->open_url(page); !opened) {
        // Without a page there is nothing to wait for: this aborts the listening task and silences
        // the paste hint.
        wait.replace(std::nullopt);
        co_return fail("Could not open the browser: {}", opened.error().message);
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> submit_login_code(std::shared_ptr<SignInHost> host, LoginWait& wait,
                                                       std::string text) {
    std::shared_ptr<LoginAttempt> attempt = wait.current();
    if (!attempt) co_return fail(std::string(kNotWaiting));
    // Parsed before the attempt is claimed, so a mistyped paste leaves the phase alone and can
    // simply be tried again.
    CO_TRY_LET(code, parse_sign_in_code(text, attempt->state));
    if (!attempt->advance(Phase::Waiting, Phase::Finishing)) co_return fail(std::string(kAlreadyFinishing));
    auto exchanged =
        co_await exchange_code(host->site, host->runtime->clock(), std::move(code), attempt->verifier);
    if (!exchanged) {
        // The sign-in keeps waiting: the browser, or another paste, can still finish it.
        attempt->advance(Phase::Finishing, Phase::Waiting);
        co_return fail(std::move(exchanged.error().message));
    }
    attempt->phase.store(Phase::Finished);
    announce_signed_in(*host, *exchanged);
    // The pasted code did the job, so emptying the slot aborts the task that listens for the
    // browser.
    wait.replace(std::nullopt);
    co_return Result<void>{};
}

}  // namespace velmoran::account
