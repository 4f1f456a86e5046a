/*
 * Adds a custom connector in two steps that meet in the shared custom-probe slot. probe_custom
 * connects to the address and, when the tools can be listed, puts address, token and tools in the
 * slot; otherwise it answers with what the server asks for. add_custom copies the slot's result if
 * its address matches, writes tokens and then the record, and only afterwards empties the slot and
 * renews the cached tool list. A finished browser sign-in fills the same slot, so the add treats
 * both alike.
 */
#include "connectors/custom_probe.h"

#include <algorithm>

#include "base/white_space.h"
#include "connectors/custom.h"
#include "connectors/discovery.h"
#include "connectors/github.h"
#include "connectors/sessions.h"
#include "connectors/storage.h"
#include "mcp/http.h"

namespace velmoran::custom_connectors {

namespace {

// What discovery's find means for the user: a sign-in the app can do alone, or one it needs an id for.
connectors::Needs needs_of(const Discovery& found, const account::Website& site) {
    // Follows the order in which the sign-in chooses its client, so SignIn is answered only where
    // that choice has a way without an id from the user. A server that reads metadata documents
    // still falls to the next rule when this app has no https address for its own.
    if (found.client_id_metadata_documents && client_metadata_url(site)) return connectors::Needs::SignIn;
    if (found.registration_endpoint) return connectors::Needs::SignIn;
    return connectors::Needs::ClientId;
}

}  // namespace

std::optional<std::string> clean_token(std::string_view token) {
    const std::string_view text = without_bearer(token);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

boost::asio::awaitable<Result<connectors::ProbeAnswer>> probe_custom(connectors::TokenContext context,
                                                                     std::string address,
                                                                     std::optional<std::string> token) {
    CO_TRY_LET(server, check_address(address));
    const std::string normalised = server.href();
    // A pasted "Bearer " alone counts as no token, so a server that then asks for a sign-in leads
    // to discovery and not to the refused-token text.
    const std::optional<std::string> cleaned = token ? clean_token(*token) : std::nullopt;
    CO_TRY_LET(target, http_client(normalised, {}, context.connectors->network()));
    // The session opened here is not kept: the target goes with this task.
    auto listed = co_await mcp::connect_http(*target, cleaned.value_or(std::string()));
    if (listed) {
        connectors::CustomProbe probe;
        if (cleaned) {
            probe.tokens.emplace();
            probe.tokens->access = *cleaned;
        }
        probe.url = normalised;
        // Copied here because the answer below takes the original list by move.
        probe.tools = *listed;
        auto previous = context.connectors->custom_probe.exchange(std::move(probe));
        co_return connectors::ProbeAnswer{normalised, connectors::Needs::Ready, std::move(*listed)};
    }
    if (listed.error().kind != mcp::McpError::Kind::SignInNeeded)
        co_return fail(std::move(listed.error().text));
    // With a token in hand, a demand to sign in means the token was turned down, so discovery is
    // not tried.
    if (cleaned) co_return fail(std::string(kTokenRefusedText));

    CO_TRY_LET(client, sign_in_client(context.sign_in));
    CO_TRY_LET(found, co_await discover_oauth(client, server));
    if (!found) co_return connectors::ProbeAnswer{normalised, connectors::Needs::Token, {}};
    co_return connectors::ProbeAnswer{normalised, needs_of(*found, context.website), {}};
}

Result<connectors::Connection> add_custom(const connectors::TokenContext& context, store::Db& db,
                                          std::string_view name, const std::string& address,
                                          const std::optional<std::string>& replace) {
    const std::string checked_name = TRY(check_name(name));
    connectors::Connectors& connectors = *context.connectors;
    auto taken = connectors.custom_probe.with([&](auto& slot) -> std::optional<connectors::CustomProbe> {
        if (!slot || slot->url != address) return std::nullopt;
        return *slot;
    });
    if (!taken) return fail(std::string(kProbeFirstText));
    const url::Url parsed = TRY(url::parse(address));
    const std::string label = server_label(parsed);

    auto list = TRY(connectors::load_connections(db));
    std::string id;
    if (replace) {
        auto same = std::find_if(list.begin(), list.end(), [&](const connectors::Connection& c) {
            // Connections without an address don't match, which also makes reading the address
            // below valid.
            return c.id == *replace && c.url.has_value();
        });
        if (same == list.end()) return fail(std::string(connectors::kNotConnectedText));
        if (*same->url != address) return fail(std::string(kSameAddressText));
        id = *replace;
    } else {
        id = connectors::new_id();
    }

    // Tokens go first: if the credential store fails, no record is written. On a reconnect id and
    // label are unchanged, so the old entry is overwritten, or deleted when the new result has no
    // tokens and the old one would otherwise stay in use.
    if (taken->tokens)
        TRY(connectors::save_tokens(context.service, id, label, *taken->tokens));
    else
        TRY(connectors::remove_tokens(context.service, id, label));

    connectors::Connection record;
    record.id = id;
    record.account = label;
    record.connected_at = static_cast<std::int64_t>(connectors::now_secs(context.runtime->clock()));
    record.name = checked_name;
    record.url = address;
    // The new record reaches the saved list only through this call, so it must come before the
    // list is moved away.
    connectors::keep_choices(list, record);
    TRY(connectors::save_connections(db, std::move(list)));

    // Only now the slot empties; the client the connection had was built for the old record and token.
    auto emptied = connectors.custom_probe.exchange(std::nullopt);
    connectors::forget_session(connectors, id, label);
    const std::string key = connectors::session_key(id, label);
    connectors.tool_lists.with([&](auto& lists) { lists.insert_or_assign(key, std::move(taken->tools)); });
    return record;
}

}  // namespace velmoran::custom_connectors
