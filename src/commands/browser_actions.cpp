/*
 * Drives the page in the browser pane for the assistant: it opens addresses, moves through the
 * history, reads, scrolls, clicks, types and controls players. Each command finds the pane through
 * open_pane, then calls a named function of the agent in the page, runs a fixed script, or sends
 * input at coordinates the agent gave. Navigation, history moves, clicks and typing that ends with
 * Enter wait in settled, so their answer describes the page that followed. An agent's own refusal,
 * such as an object with `error`, is returned as a normal result; the error side is for bad
 * arguments, a missing pane and calls that failed.
 */
#include "commands/browser_actions.h"

#include <cmath>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "browser/agent.h"
#include "browser/input.h"
#include "browser/pane.h"
#include "commands/page_reader.h"
#include "url/url.h"
#include "web/address.h"

namespace velmoran::commands::browser {

namespace asio = boost::asio;
using velmoran::browser::agent_call;

namespace {

// A reading without a string under `text` counts as blank too. The limit is in characters, not
// bytes: 39 are blank, 40 are not.
bool blank(const json::Value& reading) {
    const json::Value* text = reading.get("text");
    return !(text && text->is_string() && utf8::character_count(text->as_string()) >= kBlankText);
}

// What a page's own scripts can't replace: the agent's world runs the history's own functions.
std::string_view history_script(std::string_view action) {
    // The match is exact, and anything else gives an empty view, which browser_history reports as
    // an unknown action. The views point at literals, so they stay valid after the return.
    if (action == "back") return "history.back()";
    if (action == "reload") return "location.reload()";
    if (action == "forward") return "history.forward()";
    return {};
}

// The pane is taken by value: a caller that still needs it passes a copy, and one that is done
// with it moves it in.
asio::awaitable<velmoran::browser::Settled> settled(framework::App& app, framework::Webview pane) {
    const SettleSettings settings = app_settle_settings(app);
    co_return co_await velmoran::browser::settle(std::move(pane), app.clock(), settings);
}

// A number of an agent's answer: 0 when missing or not a number.
double number(const json::Value& answer, std::string_view key) {
    const json::Value* value = answer.get(key);
    return value && value->is_number() ? value->to_f64() : 0;
}

// A flag of an agent's answer: only true counts.
bool flag(const json::Value& answer, std::string_view key) {
    const json::Value* value = answer.get(key);
    return value && value->is_bool() && value->as_bool();
}

// Presence alone counts here, unlike in flag(): an `error` key holding false is still an error.
bool has(const json::Value& answer, std::string_view key) {
    return answer.get(key) != nullptr;
}

// Null when the agent gave no label, so the commands' results have the `label` key either way.
json::Value label_of(const json::Value& answer) {
    const json::Value* label = answer.get("label");
    return label ? *label : json::Value();
}

}  // namespace

asio::awaitable<Result<framework::Webview>> open_pane(framework::App& app) {
    // A named string rather than a temporary inside the co_await, which g++ 12 would destroy
    // twice. The named `address` and `none` values further down follow the same pattern.
    std::string label(velmoran::browser::kPaneLabel);
    auto pane = co_await framework::find_webview(app.webviews(), std::move(label));
    if (!pane) co_return fail(std::string(kNoPane));
    co_return std::move(*pane);
}

asio::awaitable<Result<json::Value>> browser_navigate(framework::App& app, std::string url, bool byAi) {
    auto parsed = url::parse(url);
    if (!parsed) co_return fail("Not a web address: " + parsed.error().message);
    // This and the address check come before the pane is looked up, so a refused address leaves
    // the page as it was.
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        co_return fail("Only http and https addresses can be opened");
    if (byAi) {
        // Held in a local because the check uses it by reference across the co_await.
        auto resolver = address_resolver(app);
        auto checked = co_await web::check_address(*parsed, *resolver);
        if (!checked) co_return tl::unexpected(std::move(checked.error()));
    }
    CO_TRY_LET(pane, co_await open_pane(app));
    // Set before the navigation is sent, so the load already runs under it. It is called for the
    // user's addresses as well, with false.
    velmoran::browser::hold_pane_for_assistant(byAi);
    std::string address = parsed->href();
    auto sent = co_await framework::navigate(pane, std::move(address));
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    auto page = co_await settled(app, std::move(pane));
    co_return std::move(page.state);
}

asio::awaitable<Result<json::Value>> browser_history(framework::App& app, std::string action) {
    const std::string_view script = history_script(action);
    if (script.empty()) co_return fail("unknown action " + action);
    CO_TRY_LET(pane, co_await open_pane(app));
    // Sent without waiting for its value: a page that unloads never answers it.
    auto world = framework::ScriptWorld::isolated(std::string(velmoran::browser::kAgentWorld));
    // `sent` says only whether the script could be handed over; the empty callback drops its
    // value. The effect on the page is seen through settled instead.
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
    // The arguments are passed as a copy, since the same ones serve for each repeated reading.
    CO_TRY_LET(reading, co_await agent_call(pane, "read", args));
    // At most three readings in all. One of 12 characters leads to a 1.5 second wait, another
    // settle and a new reading; if that has 300, the loop stops. The last reading is kept even
    // when it is still blank.
    for (int again = 0; again < 2 && blank(reading); ++again) {
        co_await app.clock().sleep_for(kReadAgain);
        auto later = co_await settled(app, pane);
        // Replaced along with the reading, so that `changing` describes the text returned and not
        // the first attempt.
        calm = later.settled;
        CO_TRY_LET(next, co_await agent_call(pane, "read", args));
        reading = std::move(next);
    }
    // Only an object can take the extra key; any other answer is passed on as it came.
    if (!reading.is_object()) co_return reading;
    reading.as_object().set("changing", !calm);
    co_return reading;
}

// The direction goes to the agent unchecked, and the agent's answer is returned without waiting
// for the page to settle.
asio::awaitable<Result<json::Value>> browser_scroll(framework::App& app, std::string direction) {
    CO_TRY_LET(pane, co_await open_pane(app));
    json::Value args = json::Object{{"direction", std::move(direction)}};
    co_return co_await agent_call(std::move(pane), "scroll", std::move(args));
}

asio::awaitable<Result<json::Value>> browser_click(framework::App& app, std::uint32_t id) {
    CO_TRY_LET(pane, co_await open_pane(app));
    json::Value args = json::Object{{"id", static_cast<std::uint64_t>(id)}};
    // Asks where the element is and whether something covers it; nothing is clicked yet.
    CO_TRY_LET(target, co_await agent_call(pane, "target", args));
    if (has(target, "error")) co_return target;
    co_await app.clock().sleep_for(kBeforeClick);
    if (flag(target, "covered")) {
        // Another element is on top: a click at the point would land on it.
        CO_TRY_LET(clicked, co_await agent_call(pane, "jsclick", args));
        (void)clicked;
    } else {
        auto clicked = co_await velmoran::browser::click_at(pane, number(target, "x"), number(target, "y"));
        if (!clicked) co_return tl::unexpected(std::move(clicked.error()));
    }
    auto page = co_await settled(app, pane);
    // The label comes from the answer taken before the click, as the element may be gone
    // afterwards.
    json::Value result = json::Object{{"label", label_of(target)}, {"page", std::move(page.state)}};
    co_return result;
}

// Focuses the field, lets the agent's answer decide whether keys are sent at all, then types into
// whatever has the focus. Without `submit`, Enter depends on the field's `search` flag: a search
// field is submitted and a plain one is not, while an explicit true submits either.
asio::awaitable<Result<json::Value>> browser_type(framework::App& app, std::uint32_t id, std::string text,
                                                  std::optional<bool> submit) {
    CO_TRY_LET(pane, co_await open_pane(app));
    // The text goes along with the focus call because a select list is dealt with there: the agent
    // picks the option and answers `selected`, and no typing follows.
    json::Value args = json::Object{{"id", static_cast<std::uint64_t>(id)}, {"text", text}};
    CO_TRY_LET(field, co_await agent_call(pane, "focus", args));
    if (flag(field, "notText")) {
        // Typically a search icon: clicking it shows the field, which then has the focus.
        co_await app.clock().sleep_for(kBeforeClick);
        auto clicked = co_await velmoran::browser::click_at(pane, number(field, "x"), number(field, "y"));
        if (!clicked) co_return tl::unexpected(std::move(clicked.error()));
        co_await app.clock().sleep_for(kAfterRevealClick);
        json::Value none = json::Object();
        // Asks about the element that now has the focus, since `id` names the one clicked. The
        // answer replaces `field`, so the checks, the search flag and the label below all concern
        // the revealed field.
        CO_TRY_LET(active, co_await agent_call(pane, "activeText", std::move(none)));
        field = std::move(active);
    }
    if (has(field, "error") || has(field, "refused") || has(field, "selected")) co_return field;
    // An explicit false never presses Enter, even in a search field.
    const bool enter = submit ? *submit : flag(field, "search");
    co_await app.clock().sleep_for(kBeforeTyping);
    json::Value none = json::Object();
    // type_text is given no element, so the keys go where the focus is. It is taken back after the
    // pause, in case the page moved it meanwhile.
    CO_TRY_LET(refocused, co_await agent_call(pane, "refocus", std::move(none)));
    (void)refocused;
    auto typed = co_await velmoran::browser::type_text(pane, app.clock(), std::move(text), enter);
    if (!typed) co_return tl::unexpected(std::move(typed.error()));
    // Stays null without Enter: there is no wait for the page then, and `submitted` is false.
    json::Value page;
    if (enter) {
        auto after = co_await settled(app, pane);
        page = std::move(after.state);
    }
    json::Value result =
        json::Object{{"label", label_of(field)}, {"submitted", enter}, {"page", std::move(page)}};
    co_return result;
}

namespace {

// The search text has no closing bracket, so more words may follow "paused" inside it. A state
// without a string label counts as not paused, and browser_media then makes no extra click.
bool paused(const json::Value& state) {
    const json::Value* label = state.get("label");
    return label && label->is_string() && label->as_string().find("(paused") != std::string::npos;
}

// Keeps the key in the arguments with a null value, instead of leaving it out.
json::Value or_null(const std::optional<double>& value) {
    return value ? json::Value(*value) : json::Value();
}

}  // namespace

// Volume without an `id` tries the site's own slider first and falls through to the agent's
// `media` when the slider did not reach the value. The other actions go to the agent directly. The
// answer is read back from the player after a pause, so it shows what took effect and not what was
// asked.
asio::awaitable<Result<json::Value>> browser_media(framework::App& app, std::string action,
                                                   std::optional<double> value,
                                                   std::optional<std::uint32_t> id) {
    CO_TRY_LET(pane, co_await open_pane(app));
    if (action == "volume" && !id && value) {
        CO_TRY_LET(moved, co_await velmoran::browser::set_volume_slider(pane, app.clock(), *value));
        if (moved == velmoran::browser::SliderMove::Reached) {
            co_await app.clock().sleep_for(kAfterSlider);
            json::Value none = json::Object();
            CO_TRY_LET(state, co_await agent_call(pane, "mediaState", std::move(none)));
            const json::Value* label = state.get("label");
            std::string line = label && label->is_string() ? label->as_string() : "media";
            // The slider's position is added to the label as a whole number: a value of 34.6 is
            // shown as 35%.
            line += " (the site's volume slider is at " +
                    std::to_string(static_cast<long long>(std::round(*value))) + "%)";
            if (state.is_object()) state.as_object().set("label", line);
            co_return state;
        }
    }
    json::Value args =
        json::Object{{"action", action},
                     {"value", or_null(value)},
                     {"id", id ? json::Value(static_cast<std::uint64_t>(*id)) : json::Value()}};
    CO_TRY_LET(media, co_await agent_call(pane, "media", std::move(args)));
    if (has(media, "error")) co_return media;
    co_await app.clock().sleep_for(kAfterMedia);
    const json::Value* given = media.get("id");
    // Uses the id the agent reported, so that the state is read from the player it acted on even
    // when the caller named none.
    json::Value which = json::Object{{"id", given ? *given : json::Value()}};
    CO_TRY_LET(state, co_await agent_call(pane, "mediaState", which));
    // Points into `media`, which must stay unchanged until the click below has used it.
    const json::Value* x = media.get("x");
    if (action == "play" && paused(state) && x && x->is_number()) {
        // The browser held the play back for want of a person's gesture: a person's click on the player.
        auto clicked = co_await velmoran::browser::click_at(pane, x->to_f64(), number(media, "y"));
        if (!clicked) co_return tl::unexpected(std::move(clicked.error()));
        // Stops at the first look that finds the player running. Six looks 500 ms apart give it
        // about three seconds; after that the paused state is returned as the answer, not as an
        // error.
        for (int look = 0; look < kPlayLooks && paused(state); ++look) {
            co_await app.clock().sleep_for(kAfterPlayClick);
            CO_TRY_LET(again, co_await agent_call(pane, "mediaState", which));
            state = std::move(again);
        }
    }
    co_return state;
}

}  // namespace velmoran::commands::browser
