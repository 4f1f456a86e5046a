// agent.h: the core's side of the page agent (src/browser/agent.js): one agent operation run in a page,
// and the wait until a freshly loaded or changed page has stopped changing. Both go through one page's
// steps, so the same code drives a child webview in the app and a scripted page in the tests.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/clock.h"
#include "framework/webviews.h"
#include "json/value.h"
#include "web/page_step.h"

namespace velmoran::browser {

// The whole agent, one function expression of (operation, arguments).
extern const char* const kAgentScript;

// The agent runs in an isolated world of its own, which shares only the DOM with the page: in the
// page's world a page's getters and overridden builtins (JSON.stringify, document.readyState) could
// falsify what it reports.
inline constexpr std::string_view kAgentWorld = "velmoran-agent";

inline constexpr std::string_view kNoAnswer = "The page didn't answer (it may still be loading)";

// One page as the agent and the reader drive it.
class Page {
public:
    virtual ~Page() = default;
    // Runs a script in the agent's world, as browser::run_step does.
    virtual boost::asio::awaitable<StepAnswer> run(std::string script) = 0;
    // Runs the agent with `call`, its arguments in parentheses ("(" op as JSON ", " args ")"), in the
    // agent's world. By default the whole agent_script goes to run().
    virtual boost::asio::awaitable<StepAnswer> run_agent(std::string call);
    virtual boost::asio::awaitable<Result<void>> navigate(std::string url) = 0;
    virtual boost::asio::awaitable<Result<std::string>> current_url() = 0;
};

// A child webview's page.
class ViewPage final : public Page {
public:
    explicit ViewPage(framework::Webview view) : view_(std::move(view)) {}
    boost::asio::awaitable<StepAnswer> run(std::string script) override;
    // The agent is sent once per document: the world keeps it, and each call sends only its arguments,
    // not the whole agent for the page to read again (that took most of a short call's time).
    boost::asio::awaitable<StepAnswer> run_agent(std::string call) override;
    boost::asio::awaitable<Result<void>> navigate(std::string url) override;
    boost::asio::awaitable<Result<std::string>> current_url() override;
    const framework::Webview& view() const { return view_; }

private:
    framework::Webview view_;
};

// "(" + the operation as a JSON string + ", " + the arguments as compact JSON + ")".
std::string agent_arguments(std::string_view op, const json::Value& args);
// "(" + the agent + ")" + agent_arguments(op, args).
std::string agent_script(std::string_view op, const json::Value& args);

// How ViewPage calls the agent. First the agent its world keeps for the document, with `call` (what
// agent_arguments gives); that answers kNoKeptAgent (JSON text: a bare string no operation answers) when
// the world has none yet, in a new document. Then the whole agent, kept and called.
inline constexpr std::string_view kNoKeptAgent = "\"velmoran: no agent here\"";
std::string kept_agent_call(std::string_view call);
std::string keep_agent_script(std::string_view call);

// Runs one agent operation; its answer, which is never null. An answer that is no JSON, or null (the
// page had no agent to answer), fails with kNoAnswer; the step's own failures pass unchanged.
boost::asio::awaitable<Result<json::Value>> agent_call(Page& page, std::string op, json::Value args);
boost::asio::awaitable<Result<json::Value>> agent_call(framework::Webview view, std::string op,
                                                       json::Value args);

// How long settle waits. The app's are the defaults; a test or a slow machine may manage others.
struct SettleSettings {
    std::chrono::milliseconds first_wait{500};
    std::chrono::milliseconds pause{350};
    // Polling ends once this many whole seconds have passed since it began.
    std::chrono::seconds poll_limit{12};
};

struct Settled {
    // The page state {url, title, ready}; the last fingerprint when that failed; null with neither.
    json::Value state;
    // Three fingerprints in a row matched, the last two "complete".
    bool settled = false;
};

// Waits until the page stops changing: after `first_wait`, fingerprints ("sig") every `pause` until two
// in a row each match their predecessor (same address, at most 3 elements and 80 characters apart) and
// say "complete", or until `poll_limit` has passed. Never fails.
boost::asio::awaitable<Settled> settle(Page& page, framework::Clock& clock, SettleSettings settings = {});
boost::asio::awaitable<Settled> settle(framework::Webview view, framework::Clock& clock,
                                       SettleSettings settings = {});

}  // namespace velmoran::browser
