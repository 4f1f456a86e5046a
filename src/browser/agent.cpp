/*
 * Builds the scripts that call the page agent, runs them through a Page and judges from the
 * answers when a page has come to rest. An operation and its arguments become one parenthesised
 * call, which is appended to an expression yielding the agent function. A ViewPage first tries the
 * agent kept in its world and sends the whole source only when told there is none. On top of that,
 * settle() compares successive fingerprints until enough of them agree or time runs out.
 */
#include "browser/agent.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::browser {

namespace asio = boost::asio;

namespace {

// Where the agent's world keeps the agent for the rest of its document: under a symbol, so that no
// element's id or name, which the window shows as a property in every world, can stand in for it.
constexpr std::string_view kKeptAgent = "globalThis[Symbol.for(\"velmoran.agent\")]";

// The whole agent called with `call`.
std::string whole_agent_call(std::string_view call) {
    // The parentheses make the source an expression that can be called on the spot: (agent)("op",
    // args).
    std::string script = "(";
    script += kAgentScript;
    script += ")";
    script += call;
    return script;
}

}  // namespace

std::string kept_agent_call(std::string_view call) {
    std::string script = "(";
    script += kKeptAgent;
    script += " || function () { return ";
    // The constant carries its own quotes, so it serves here as a script literal and in
    // ViewPage::run_agent as the JSON text to compare the answer with.
    script += kNoKeptAgent;
    script += "; })";
    script += call;
    return script;
}

std::string keep_agent_script(std::string_view call) {
    // An assignment yields the assigned value, so a single expression both stores the agent and
    // calls it.
    std::string script = "(";
    script += kKeptAgent;
    script += " = (";
    script += kAgentScript;
    script += "))";
    script += call;
    return script;
}

asio::awaitable<StepAnswer> Page::run_agent(std::string call) {
    co_return co_await run(whole_agent_call(call));
}

asio::awaitable<StepAnswer> ViewPage::run(std::string script) {
    auto world = framework::ScriptWorld::isolated(std::string(kAgentWorld));
    co_return co_await run_step(view_, std::move(script), std::move(world));
}

asio::awaitable<StepAnswer> ViewPage::run_agent(std::string call) {
    auto answer = co_await run(kept_agent_call(call));
    if (!answer || *answer != kNoKeptAgent) co_return answer;
    // The first call in this document: the agent goes along, and stays.
    co_return co_await run(keep_agent_script(call));
}

asio::awaitable<Result<void>> ViewPage::navigate(std::string url) {
    co_return co_await framework::navigate(view_, std::move(url));
}

asio::awaitable<Result<std::string>> ViewPage::current_url() {
    co_return co_await framework::current_url(view_);
}

std::string agent_arguments(std::string_view op, const json::Value& args) {
    std::string call = "(";
    json::write_string(call, op);
    call += ", ";
    json::write(call, args);
    call += ")";
    return call;
}

std::string agent_script(std::string_view op, const json::Value& args) {
    return whole_agent_call(agent_arguments(op, args));
}

asio::awaitable<Result<json::Value>> agent_call(Page& page, std::string op, json::Value args) {
    CO_TRY_LET(answer, co_await page.run_agent(agent_arguments(op, args)));
    auto value = json::parse(answer);
    if (!value || value->is_null()) co_return fail(std::string(kNoAnswer));
    co_return std::move(*value);
}

asio::awaitable<Result<json::Value>> agent_call(framework::Webview view, std::string op, json::Value args) {
    // Lives in this coroutine's frame because the other overload takes the page by reference;
    // awaiting here keeps it alive until the answer is in.
    ViewPage page(std::move(view));
    co_return co_await agent_call(page, std::move(op), std::move(args));
}

namespace {

// The reference points into `value` or to one shared null, so it must not outlive `value`. Callers
// can look up a key without first checking for an object.
const json::Value& member(const json::Value& value, std::string_view key) {
    static const json::Value null;
    if (!value.is_object()) return null;
    const json::Value* found = value.as_object().find(key);
    return found ? *found : null;
}

// A count of the fingerprint as a signed 64-bit integer; anything else (missing, fractional, too large)
// reads as 0.
std::int64_t count_of(const json::Value& fingerprint, std::string_view key) {
    const json::Value& v = member(fingerprint, key);
    if (v.is_i64()) return v.as_i64();
    if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.as_u64());
    return 0;
}

// Subtracts as unsigned because a signed difference could overflow. For 5 and -3 the unsigned
// subtraction wraps round to 8.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The page grew or shrank by this little between two fingerprints: still the same page at rest.
constexpr std::uint64_t kElementSlack = 3;
constexpr std::uint64_t kTextSlack = 80;

// The slack is inclusive: 100 elements match 103 but not 104. Only neighbours are compared, so
// 100, 103, 106 counts as at rest. A count missing on both sides reads as 0 twice and matches.
bool matches(const json::Value& now, const json::Value& before) {
    return member(now, "url") == member(before, "url") &&
           distance(count_of(now, "n"), count_of(before, "n")) <= kElementSlack &&
           distance(count_of(now, "t"), count_of(before, "t")) <= kTextSlack;
}

bool complete(const json::Value& fingerprint) {
    const json::Value& ready = member(fingerprint, "ready");
    return ready.is_string() && ready.as_string() == "complete";
}

}  // namespace

asio::awaitable<Settled> settle(Page& page, framework::Clock& clock, SettleSettings settings) {
    co_await clock.sleep_for(settings.first_wait);
    const auto start = clock.steady_now();
    std::optional<json::Value> previous;
    int stable = 0;
    // Whole seconds: at 11.9 the count is 11 and another poll starts under the default limit. The
    // limit isn't checked during a call, so a slow answer can run past it.
    while (std::chrono::floor<std::chrono::seconds>(clock.steady_now() - start) < settings.poll_limit) {
        json::Value none = json::Object();
        auto fingerprint = co_await agent_call(page, "sig", std::move(none));
        // A failed call changes neither `stable` nor `previous`, so the next fingerprint is
        // compared with the last one that arrived.
        if (fingerprint) {
            const bool same = previous && matches(*fingerprint, *previous);
            // The first fingerprint has nothing to match and gives 0, the next two can give 1 and
            // 2. With the defaults, settling thus takes at least 500 + 2 * 350 = 1200 ms. One
            // mismatch or an incomplete page starts the count over.
            stable = same && complete(*fingerprint) ? stable + 1 : 0;
            previous = std::move(*fingerprint);
        }
        if (stable >= 2) break;
        co_await clock.sleep_for(settings.pause);
    }
    Settled result;
    result.settled = stable >= 2;
    json::Value none = json::Object();
    // Asked for after a timeout too, so a page that never came to rest still reports where it
    // stands.
    auto state = co_await agent_call(page, "state", std::move(none));
    if (state)
        result.state = std::move(*state);
    else if (previous)
        result.state = std::move(*previous);
    co_return result;
}

asio::awaitable<Settled> settle(framework::Webview view, framework::Clock& clock, SettleSettings settings) {
    ViewPage page(std::move(view));
    co_return co_await settle(page, clock, settings);
}

}  // namespace velmoran::browser
