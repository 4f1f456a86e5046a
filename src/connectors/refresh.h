// refresh.h: the token step that every request to a connector's server takes first. It hands back the
// stored access token while it is good and renews a due (or refused) sign-in with its refresh token:
// through the authorization server's token endpoint when the stored `Tokens` carry renewal settings,
// else through the account website (the GitHub connector).
//
// All steps, of all connections, pass one at a time under `Connectors::refresh_lock`, so a burst of
// requests on a due sign-in makes one renewal and the rest read what it saved. A slow token endpoint
// therefore holds up every connection's step, for at most the sign-in client's 20 s or the account
// client's 12 s.
//
// Once a renewal request is on its way it runs to its end, its answer saved, in a task of its own that
// holds the lock until then: a server that rotates refresh tokens has spent the old one by the time it
// answers, so a caller that stops waiting (a stopped tool call) must not cost the user the sign-in.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "account/account.h"
#include "base/error.h"
#include "connectors/github.h"
#include "connectors/state.h"
#include "connectors/token_request.h"
#include "framework/runtime.h"
#include "mcp/protocol.h"

namespace velmoran::connectors {

inline constexpr std::int64_t kExpiryMargin = 300;

// What a token step needs besides the connection. The connectors state and the runtime outlive it.
struct TokenContext {
    Connectors* connectors = nullptr;
    framework::Runtime* runtime = nullptr;  // its clock tells the time; a renewal runs on it
    std::string service;                    // the credential store's service: the app identifier
    account::Website website;
    custom_connectors::SignInOptions sign_in;
};

// "{connector} needs to be connected again (Settings → Connectors)."
std::string reconnect_text(std::string_view connector);

// The token to send to the connection's server (empty: no sign-in), or a sentence. `force`: the server
// has just refused the token, so the stored expiry is ignored.
boost::asio::awaitable<Result<std::string>> refresh_tokens(TokenContext context, Transport transport,
                                                           std::string id, std::string account, bool force);

// Runs `operation` with a fresh token; on the server's refusal, once more after a forced token step. A
// second refusal sends the user to reconnect.
template <class T>
boost::asio::awaitable<Result<T>> with_fresh_token(
    TokenContext context, Transport transport, std::string id, std::string account,
    std::function<boost::asio::awaitable<mcp::McpResult<T>>(std::string token)> operation) {
    for (bool force : {false, true}) {
        CO_TRY_LET(token, co_await refresh_tokens(context, transport, id, account, force));
        auto done = co_await operation(std::move(token));
        if (done) co_return std::move(*done);
        if (done.error().kind != mcp::McpError::Kind::SignInNeeded) co_return fail(std::move(done.error().text));
    }
    co_return fail(reconnect_text(display_name(transport)));
}

}  // namespace velmoran::connectors
