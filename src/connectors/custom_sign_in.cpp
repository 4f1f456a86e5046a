/*
 * Signs in to a custom server through the browser with an OAuth authorization code and PKCE, and
 * leaves tokens and tools in the custom-probe slot for the add. sign_in does the part its caller
 * waits for: discovery, listener, client, authorize address and browser. finish_sign_in runs as an
 * abortable task of its own that waits for the callback, redeems the code and lists the tools.
 * PendingSignIn carries the state, verifier, issuer and token request details between them. The
 * redirect address must be the same in registration, authorize address and token request.
 */
#include "connectors/custom_sign_in.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"
#include "base/white_space.h"
#include "connectors/custom.h"
#include "connectors/sessions.h"
#include "connectors/state.h"
#include "mcp/http.h"
#include "url/form.h"
#include "web/failure_text.h"

namespace velmoran::custom_connectors {

namespace {

using connectors::CallbackOutcome;

// 1 to kMaxCodeBytes bytes of UTF-8 without control characters (U+0000 to U+001F, U+007F to U+009F) or
// white space of any kind; a "+" in the query has already become a space and so fails.
bool is_code(std::string_view code) {
    // The size is tested first, in bytes, so an oversized value is never walked.
    if (code.empty() || code.size() > kMaxCodeBytes) return false;
    bool good = true;
    // The walk goes on to the end after a bad character; the flag is only ever cleared, so a later
    // good one can't restore it.
    utf8::each_character(code, [&good](std::int32_t c, std::size_t, std::size_t) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || white_space::is_white(c)) good = false;
    });
    return good;
}

// The listener's check of every browser request; it holds what it compares against by value.
struct CustomCallbackCheck {
    std::string state;
    std::optional<std::string> issuer;
    std::optional<CallbackOutcome> operator()(std::string_view target) const {
        return read_callback_query(target, state, issuer);
    }
};

// A field holding only white space counts as not given, so choose_client moves on to its next rule
// and never uses a blank id.
std::optional<std::string> given(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = white_space::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

struct Client {
    std::string id;
    std::optional<std::string> secret;
};

// Dynamic registration at the discovered endpoint, anew for every sign-in.
boost::asio::awaitable<Result<Client>> register_client(const SignInClient& client, const url::Url& endpoint,
                                                       const std::string& redirect_uri) {
    http::Request request = client.request("POST", endpoint.href());
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = registration_body(redirect_uri);
    auto answer = co_await read_answer(client, std::move(request));
    if (!answer) {
        const http::Failure& failure = answer.error();
        // A body over the bound of an answer that was a refusal anyway is reported as the refusal.
        if (failure.status && (*failure.status < 200 || *failure.status > 299))
            co_return fail(fmt::format(fmt::runtime(kNotRegisteredText), *failure.status));
        // Reached without a status or with one from 200 to 299: a 403 with too long a body was
        // told as 403 above, a 200 with one gets the body's own sentence here. What has no such
        // sentence is told as a network error.
        if (auto text = body_failure_text(failure)) co_return fail(std::move(*text));
        co_return fail(web::network_error_text(kTokenUnreachable, failure));
    }
    if (!answer->head.success())
        co_return fail(fmt::format(fmt::runtime(kNotRegisteredText), answer->head.status));
    const std::string_view body = answer->body;
    // Only an object is accepted; an array or a bare value is refused before it is parsed. An
    // empty or blank body has no first character, and testing that first keeps the index in range.
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{')
        co_return fail(std::string(kRegistrationUnreadable));
    auto registered = json::from_text<Registered>(body);
    if (!registered) co_return fail(std::string(kRegistrationUnreadable));
    co_return Client{std::move(registered->client_id), std::move(registered->client_secret)};
}

// The client of this sign-in, the first rule that applies: the id the user gave, the app's client
// metadata address where the server reads such documents, a registration, else none.
boost::asio::awaitable<Result<Client>> choose_client(const CustomSignInHost& host, const SignInClient& client,
                                                     const Discovery& found, std::optional<std::string> id,
                                                     std::optional<std::string> secret,
                                                     const std::string& redirect_uri) {
    if (id) co_return Client{std::move(*id), std::move(secret)};
    if (found.client_id_metadata_documents) {
        // Here the address of the document is itself the client id, and no secret goes with it. If
        // it can't be formed, the choice falls through to registration.
        if (auto address = client_metadata_url(host.context.website))
            co_return Client{std::move(*address), {}};
    }
    // Registration names the redirect address, which is why the listener must exist before a
    // client is chosen.
    if (found.registration_endpoint)
        co_return co_await register_client(client, *found.registration_endpoint, redirect_uri);
    co_return fail(std::string(kNeedsClientIdText));
}

oauth::ResultPage failure_page(std::string detail) {
    return oauth::ResultPage{std::string(kNotSignedInTitle), std::move(detail), std::nullopt, false};
}

// The code redeemed and the tools listed with the new token; the sentence of the first failure.
boost::asio::awaitable<Result<connectors::CustomProbe>> redeem(const CustomSignInHost& host, std::string code,
                                                               const oauth::Loopback& loopback,
                                                               const PendingSignIn& pending) {
    // The server compares the redirect address with the one in the authorize request and hashes
    // the verifier to compare it with the challenge sent there, so both must be the values of this
    // very sign-in. Client id, secret and resource come from the pending refresh details.
    const url::FormPairs leading{{"grant_type", "authorization_code"},
                                 {"code", std::move(code)},
                                 {"redirect_uri", loopback.redirect_uri},
                                 {"code_verifier", pending.verifier}};
    CO_TRY_LET(tokens, co_await token_request(leading, pending.refresh, host.context.runtime->clock(),
                                              host.context.sign_in));
    CO_TRY_LET(target, http_client(pending.url, {}, host.context.connectors->network()));
    // Listing with the new token shows that the server itself accepts it. If that fails, the
    // tokens are dropped with this frame and nothing reaches the slot.
    auto listed = co_await mcp::connect_http(*target, tokens.access);
    if (!listed) co_return fail(connectors::mcp_failure_text(listed.error()));
    co_return connectors::CustomProbe{std::move(tokens), pending.url, std::move(*listed)};
}

}  // namespace

std::string registration_body(std::string_view redirect_uri) {
    json::Object body;
    body.set("client_name", json::Value("Velmoran"));
    body.set("grant_types",
             json::Value(json::Array{json::Value("authorization_code"), json::Value("refresh_token")}));
    body.set("redirect_uris", json::Value(json::Array{json::Value(std::string(redirect_uri))}));
    body.set("response_types", json::Value(json::Array{json::Value("code")}));
    // Registers a public client, which proves itself by the PKCE verifier and not by a secret.
    // Should the server issue a secret all the same, register_client passes it on.
    body.set("token_endpoint_auth_method", json::Value("none"));
    return json::to_text(json::Value(std::move(body)));
}

std::string authorize_url(const Discovery& found, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view state, std::string_view challenge) {
    url::FormPairs pairs{
        {"response_type", "code"},
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"state", std::string(state)},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", std::string(oauth::kPkceMethod)},
        {"resource", found.resource},
    };
    // Without a scope from discovery the parameter is left out, not sent empty, and the server
    // applies its own default.
    if (found.scope) pairs.emplace_back("scope", *found.scope);
    url::Url address = found.authorization_endpoint;
    address.append_query_pairs(pairs);
    return address.href();
}

std::optional<CallbackOutcome> read_callback_query(std::string_view target, std::string_view expected_state,
                                                   const std::optional<std::string>& expected_issuer) {
    auto pairs = oauth::parse_callback(target);
    if (!pairs) return std::nullopt;
    // These point into the parsed pairs, so they are valid only while those live. When a name is
    // repeated, the last value counts.
    const std::string* state = nullptr;
    const std::string* issuer = nullptr;
    const std::string* code = nullptr;
    const std::string* error = nullptr;
    const std::string* description = nullptr;
    for (const auto& [name, value] : *pairs) {
        if (name == "state") state = &value;
        if (name == "iss") issuer = &value;
        if (name == "code") code = &value;
        if (name == "error") error = &value;
        if (name == "error_description") description = &value;
    }
    // The state is checked before anything else is believed: a request that lacks this sign-in's
    // random value gives no outcome, whether it carries a code or an error.
    if (!state || *state != expected_state) return std::nullopt;
    // An answer from another server is refused even when its code looks good.
    if (expected_issuer && issuer && *issuer != *expected_issuer)
        return CallbackOutcome{CallbackOutcome::Kind::Denied, std::string(kOtherIssuerText)};
    // A code outranks an error in the same query. One that fails is_code gives no outcome at all
    // and doesn't fall through to the error below.
    if (code) {
        if (!is_code(*code)) return std::nullopt;
        return CallbackOutcome{CallbackOutcome::Kind::Code, *code};
    }
    // The description is the server's readable text; the bare error word, such as access_denied,
    // stands in when there is none.
    if (error) return CallbackOutcome{CallbackOutcome::Kind::Denied, description ? *description : *error};
    return std::nullopt;
}

// Returns once the browser has been asked to open, not when the user has signed in; the success
// itself is told later through the host's signed_in. Failures before that point come back as this
// function's result.
boost::asio::awaitable<Result<void>> sign_in(std::shared_ptr<CustomSignInHost> host, std::string address,
                                             std::optional<std::string> client_id,
                                             std::optional<std::string> client_secret) {
    CO_TRY_LET(server, check_address(address));
    CO_TRY_LET(client, sign_in_client(host->context.sign_in));
    CO_TRY_LET(found, co_await discover_oauth(client, server));
    if (!found) co_return fail(std::string(kNoSignInText));
    // Only now the sign-in that waits ends: one whose discovery failed left it waiting.
    connectors::Connectors& connectors = *host->context.connectors;
    connectors::set_pending_sign_in(connectors, std::nullopt);

    // The listener comes before the client because its redirect address goes into the registration
    // and the authorize address.
    CO_TRY_LET(loopback, co_await oauth::prepare_listener());
    std::optional<std::string> id = given(client_id);
    // A secret without an id has nothing to go with.
    std::optional<std::string> secret = id ? given(client_secret) : std::nullopt;
    // A failure here drops the listener, which closes it.
    CO_TRY_LET(chosen, co_await choose_client(*host, client, *found, std::move(id), std::move(secret),
                                              loopback.redirect_uri));

    PendingSignIn pending;
    pending.refresh =
        connectors::Refresh{found->token_endpoint.href(), chosen.id, chosen.secret, found->resource};
    pending.issuer = found->issuer;
    pending.url = server.href();
    // State and verifier are drawn separately because they travel differently: the state goes
    // through the browser and comes back in the callback, while of the verifier the browser sees
    // only the challenge. The verifier itself is sent with the token request.
    pending.state = oauth::random_token();
    pending.verifier = oauth::random_token();
    const std::string challenge = oauth::pkce_challenge(pending.verifier);
    // Built before the task starts, since the listener and the pending data are moved into it.
    const std::string authorize =
        authorize_url(*found, chosen.id, loopback.redirect_uri, pending.state, challenge);

    framework::TaskHandle task =
        host->context.runtime->spawn_abortable(finish_sign_in(host, std::move(loopback), std::move(pending)));
    // The handle is stored before the browser opens, so a failed opening can end the waiting task
    // by clearing it.
    connectors::set_pending_sign_in(connectors, std::move(task));
    if (auto opened = host->open_url(authorize); !opened) {
        connectors::set_pending_sign_in(connectors, std::nullopt);
        co_return fail("Could not open the browser: {}", opened.error().message);
    }
    co_return Result<void>{};
}

// Takes its arguments by value because it outlives the sign_in call that spawned it; the shared
// host stays alive as long as this task's frame.
boost::asio::awaitable<void> finish_sign_in(std::shared_ptr<CustomSignInHost> host, oauth::Loopback loopback,
                                            PendingSignIn pending) {
    framework::Clock& clock = host->context.runtime->clock();
    connectors::Connectors& connectors = *host->context.connectors;
    const std::string short_name = connectors.window().app_short_name;
    connectors::CallbackCheck check = CustomCallbackCheck{pending.state, pending.issuer};
    auto waited = co_await connectors::wait_for_callback(loopback, std::move(check), clock,
                                                         kSignInTimedOutText, host->connect_error);
    // No callback came, so there is no browser connection to answer and nothing more to do here.
    if (!waited) co_return;
    oauth::Connection connection = std::move(waited->connection);
    CallbackOutcome outcome = std::move(waited->outcome);
    if (outcome.kind == CallbackOutcome::Kind::Denied) {
        // The app's message and the browser page are both built from the outcome's text, which
        // already names the server's reason or the wrong issuer.
        std::string message = fmt::format("The server didn't allow the sign-in: {}.", outcome.text);
        oauth::ResultPage page = failure_page(outcome.text + ".");
        co_await connectors::fail_in_browser(std::move(connection), std::move(page), short_name,
                                             host->connect_error, std::move(message));
        co_return;
    }

    // The listener is still needed after the wait, for its redirect address; the browser's
    // connection stays open meanwhile so that the page can tell the real result.
    auto redeemed = co_await redeem(*host, std::move(outcome.text), loopback, pending);
    // An abort may arrive while the code is redeemed. Checked before the slot is touched, so an
    // aborted sign-in can't replace the result of a newer one there, nor report a failure.
    if (co_await connectors::sign_in_aborted()) co_return;
    if (!redeemed) {
        std::string message = std::move(redeemed.error().message);
        oauth::ResultPage page = failure_page(message);
        co_await connectors::fail_in_browser(std::move(connection), std::move(page), short_name,
                                             host->connect_error, std::move(message));
        co_return;
    }
    // The answer copies the tools before the next line moves the whole result into the slot.
    connectors::ProbeAnswer answer{pending.url, connectors::Needs::Ready, redeemed->tools};
    // The slot is filled before signed_in is called, so an add started from that call finds its
    // result.
    auto previous = connectors.custom_probe.exchange(std::move(*redeemed));
    oauth::ResultPage page{std::string(kSignedInTitle), std::string(kSignedInMessage), std::nullopt, true};
    co_await oauth::send_result_page(std::move(connection), std::move(page), short_name);
    // Sending the page suspends again, so the abort is checked once more. By now the slot is
    // filled; an abort here only keeps the window from coming forward and the host from being
    // told.
    if (co_await connectors::sign_in_aborted()) co_return;
    if (const auto& focus = connectors.window().focus_main_window) focus();
    host->signed_in(answer);
}

}  // namespace velmoran::custom_connectors
