#include "commands/browser_actions.h"

#include <utility>

#include "browser/agent.h"
#include "browser/pane.h"
#include "commands/page_reader.h"

namespace velmoran::commands::browser {

namespace asio = boost::asio;
using velmoran::browser::agent_call;

namespace {

// Characters as a person counts them: code points of the UTF-8 text.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(const json::Value& reading) {
    const json::Value* text = reading.get("text");
    return !(text && text->is_string() && char_count(text->as_string()) >= kBlankText);
}

// What a page's own scripts can't replace: the agent's world runs the history's own functions.
std::string_view history_script(std::string_view action) {
    if (action == "back") return "history.back()";
    if (action == "reload") return "location.reload()";
    if (action == "forward") return "history.forward()";
    return {};
}

asio::awaitable<velmoran::browser::Settled> settled(framework::App& app, framework::Webview pane) {
    const SettleSettings settings = app_settle_settings(app);
    co_return co_await velmoran::browser::settle(std::move(pane), app.clock(), settings);
}

}  // namespace

asio::awaitable<Result<framework::Webview>> open_pane(framework::App& app) {
    std::string label(velmoran::browser::kPaneLabel);
    auto pane = co_await framework::find_webview(app.webviews(), std::move(label));
    if (!pane) co_return fail(std::string(kNoPane));
    co_return std::move(*pane);
}

asio::awaitable<Result<json::Value>> browser_history(framework::App& app, std::string action) {
    const std::string_view script = history_script(action);
    if (script.empty()) co_return fail("unknown action " + action);
    CO_TRY_LET(pane, co_await open_pane(app));
    // Sent without waiting for its value: a page that unloads never answers it.
    auto world = framework::ScriptWorld::isolated(std::string(velmoran::browser::kAgentWorld));
    auto sent = pane.host().evaluate(pane, std::string(script), world, [](Result<std::string>) {});
    if (!sent) co_return fail(sent.error().message);
    auto page = co_await settled(app, std::move(pane));
    co_return std::move(page.state);
}

asio::awaitable<Result<json::Value>> browser_read(framework::App& app, std::uint32_t maxChars) {
    CO_TRY_LET(pane, co_await open_pane(app));
    auto page = co_await settled(app, pane);
    bool calm = page.settled;
    json::Value args = json::Object{{"maxChars", static_cast<std::uint64_t>(maxChars)}};
    CO_TRY_LET(reading, co_await agent_call(pane, "read", args));
    for (int again = 0; again < 2 && blank(reading); ++again) {
        co_await app.clock().sleep_for(kReadAgain);
        auto later = co_await settled(app, pane);
        calm = later.settled;
        CO_TRY_LET(next, co_await agent_call(pane, "read", args));
        reading = std::move(next);
    }
    if (!reading.is_object()) co_return reading;
    reading.as_object().set("changing", !calm);
    co_return reading;
}

asio::awaitable<Result<json::Value>> browser_scroll(framework::App& app, std::string direction) {
    CO_TRY_LET(pane, co_await open_pane(app));
    json::Value args = json::Object{{"direction", std::move(direction)}};
    co_return co_await agent_call(std::move(pane), "scroll", std::move(args));
}

}  // namespace velmoran::commands::browser
