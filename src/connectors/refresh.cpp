#include "connectors/refresh.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "base/watched.h"
#include "connectors/account_tokens.h"
#include "connectors/storage.h"

namespace velmoran::connectors {

namespace {

using Outcome = std::optional<Result<std::string>>;

std::int64_t now_of(const TokenContext& context) {
    return static_cast<std::int64_t>(now_secs(context.runtime->clock()));
}

// The renewal by the road the stored tokens choose, with the sign-in as it was read.
boost::asio::awaitable<Result<Tokens>> renew_by_road(const TokenContext& context, const std::string& id,
                                                     const Tokens& stored) {
    if (stored.oauth) {
        url::FormPairs leading{{"grant_type", "refresh_token"}, {"refresh_token", *stored.refresh}};
        auto renewed = co_await custom_connectors::token_request(std::move(leading), *stored.oauth,
                                                                 context.runtime->clock(), context.sign_in);
        // A server that hands out no new refresh token keeps accepting the one just sent.
        if (renewed && !renewed->refresh) renewed->refresh = stored.refresh;
        co_return renewed;
    }
    json::Object body;
    body.set("grant", json::Value("refresh"));
    body.set("refreshToken", json::Value(*stored.refresh));
    auto swapped =
        co_await account_token_swap(context.website, id, json::Value(std::move(body)), context.runtime->clock());
    if (!swapped) co_return fail(std::move(swapped.error().message));
    co_return std::move(*swapped);
}

// The renewal from the request to the save, in a task of its own that holds the lock throughout; the
// step that started it only waits for `done`.
boost::asio::awaitable<void> renew(TokenContext context, AsyncMutex::Guard guard, std::string name,
                                   std::string id, std::string account, Tokens stored,
                                   Watched<Outcome> done) {
    Result<std::string> outcome = fail(reconnect_text(name));
    try {
        auto renewed = co_await renew_by_road(context, id, stored);
        if (!renewed) {
            outcome = fail("{} ({})", reconnect_text(name), renewed.error().message);
        } else if (auto saved = save_tokens(context.service, id, account, *renewed); !saved) {
            outcome = fail(std::move(saved.error()));
        } else {
            outcome = std::move(renewed->access);
        }
    } catch (const std::exception&) {
        // Nothing was saved; the step's caller must not wait for ever.
    }
    guard.release();
    done.set(std::move(outcome));
}

}  // namespace

std::string reconnect_text(std::string_view connector) {
    return fmt::format("{} needs to be connected again (Settings → Connectors).", connector);
}

boost::asio::awaitable<Result<std::string>> refresh_tokens(TokenContext context, Transport transport,
                                                           std::string id, std::string account, bool force) {
    if (std::holds_alternative<LocalTransport>(transport)) co_return std::string();
    const std::string name = display_name(transport);
    AsyncMutex::Guard guard = co_await context.connectors->refresh_lock.lock();

    CO_TRY_LET(stored, read_tokens(context.service, id, account));
    if (!stored) {
        if (std::holds_alternative<HttpTransport>(transport) && !force) co_return std::string();
        co_return fail(reconnect_text(name));
    }
    if (!force) {
        if (!stored->refresh || !stored->expires_at) co_return std::move(stored->access);
        // expiresAt - 300 > now, asked without a sum that could overflow.
        if (*stored->expires_at > expiry_after(now_of(context), kExpiryMargin)) co_return std::move(stored->access);
    } else if (!stored->refresh) {
        co_return fail(reconnect_text(name));
    }
    if (stored->refresh_expires_at && *stored->refresh_expires_at <= now_of(context)) {
        if (force) co_return fail(reconnect_text(name));
        co_return std::move(stored->access);
    }

    Watched<Outcome> done;
    context.runtime->spawn(renew(context, std::move(guard), name, id, account, std::move(*stored), done));
    co_await done.wait_until([](const Outcome& outcome) { return outcome.has_value(); });
    co_return *done.get();
}

}  // namespace velmoran::connectors
