/*
 * Turns DevTools-style messages into input events for a web view and builds clicks, typing and
 * slider moves on top of them. input_for checks and translates a message; devtools_call posts the
 * result and waits for its answer. The longer gestures write their messages as JSON and take that
 * same path, one message at a time, so they meet the same refusals. Typing with Enter and the
 * slider also ask the page's agent what happened, since an answered event doesn't tell what the
 * page did with it.
 */
#include "browser/input.h"

#include "browser/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace velmoran::browser {

namespace asio = boost::asio;
using framework::ViewInput;

namespace {

// Null covers both a missing member and one that isn't a string, so callers treat the two alike.
const std::string* text_member(const json::Value& params, std::string_view key) {
    const json::Value* value = params.get(key);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

Result<double> coordinate(const json::Value& params, std::string_view key) {
    const json::Value* value = params.get(key);
    if (!value || !value->is_number() || !std::isfinite(value->to_f64()))
        return fail("The browser can't click at a point that isn't a number.");
    return value->to_f64();
}

// Type, button, x and y are checked in that order and the first to fail gives the sentence: a
// right-button press without x is refused for its button.
Result<ViewInput> pointer_input(const json::Value& params) {
    const std::string* type = text_member(params, "type");
    ViewInput input;
    if (type && *type == "mouseMoved")
        input.kind = ViewInput::Kind::PointerMove;
    else if (type && *type == "mousePressed")
        input.kind = ViewInput::Kind::PointerPress;
    else if (type && *type == "mouseReleased")
        input.kind = ViewInput::Kind::PointerRelease;
    else
        return fail("The browser takes no pointer input of type {}.", type ? *type : "(none)");
    if (input.kind != ViewInput::Kind::PointerMove) {
        const std::string* button = text_member(params, "button");
        if (!button || *button != "left") return fail("The browser clicks with the left button only.");
    }
    input.x = TRY(coordinate(params, "x"));
    input.y = TRY(coordinate(params, "y"));
    return input;
}

Result<ViewInput> key_input(const json::Value& params) {
    const std::string* type = text_member(params, "type");
    ViewInput input;
    if (type && (*type == "keyDown" || *type == "rawKeyDown"))
        input.kind = ViewInput::Kind::KeyPress;
    else if (type && *type == "keyUp")
        input.kind = ViewInput::Kind::KeyRelease;
    else
        return fail("The browser takes no key input of type {}.", type ? *type : "(none)");
    const std::string* key = text_member(params, "key");
    if (key && *key == "Enter")
        input.key = ViewInput::Key::Return;
    else if (key && *key == "ArrowLeft")
        input.key = ViewInput::Key::Left;
    else if (key && *key == "ArrowRight")
        input.key = ViewInput::Key::Right;
    else
        return fail("The browser can't press the key {}.", key ? *key : "(none)");
    // Only a press carries text. A release that has some is still accepted, with its text left
    // out, and text that isn't a string counts as none.
    if (const std::string* text = text_member(params, "text");
        text && input.kind == ViewInput::Kind::KeyPress)
        input.text = *text;
    return input;
}

// Made outside the coroutine: g++ 12 has destroyed a lambda's captures twice when it was made inside one.
PostStep post_input(framework::Webview view, ViewInput input) {
    // The step can run once only, because calling it moves the input and the answer out of it.
    return
        [view = std::move(view), input = std::move(input)](std::function<void(StepAnswer)> answer) mutable {
            // The host's hidden-view error is recognised by its message text and replaced by a
            // sentence for the user; other errors pass through as they are.
            auto done = [answer = std::move(answer)](Result<void> outcome) {
                if (outcome)
                    answer(std::string(kInputDone));
                else if (outcome.error().message == framework::kWebviewHidden)
                    answer(fail(std::string(kPaneHidden)));
                else
                    answer(tl::unexpected(std::move(outcome.error())));
            };
            return view.host().give_input(view, std::move(input), std::move(done));
        };
}

constexpr std::string_view kMouseMethod = "Input.dispatchMouseEvent";
constexpr std::array<std::string_view, 3> kClick{"mouseMoved", "mousePressed", "mouseReleased"};

// A NaN or infinity becomes null, which coordinate then refuses as not a number, so the message is
// never posted.
json::Value point_value(double v) {
    return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}

json::Value mouse_params(std::string_view type, double x, double y) {
    json::Object params{{"type", std::string(type)}, {"x", point_value(x)}, {"y", point_value(y)}};
    if (type != "mouseMoved") {
        params.set("button", "left");
        params.set("clickCount", 1);
    }
    return params;
}

}  // namespace

Result<ViewInput> input_for(std::string_view method, const json::Value& params) {
    if (method == "Input.dispatchMouseEvent") return pointer_input(params);
    if (method == "Input.dispatchKeyEvent") return key_input(params);
    if (method == "Input.insertText") {
        const std::string* text = text_member(params, "text");
        if (!text) return fail("There is no text to type.");
        ViewInput input;
        input.kind = ViewInput::Kind::InsertText;
        input.text = *text;
        return input;
    }
    return fail("The browser doesn't take {} messages.", method);
}

// A message that input_for refuses ends here, before anything is posted to the view.
asio::awaitable<StepAnswer> devtools_call(framework::Webview view, std::string method, json::Value params,
                                          std::chrono::milliseconds limit) {
    auto input = input_for(method, params);
    if (!input) co_return tl::unexpected(std::move(input.error()));
    auto post = post_input(std::move(view), std::move(*input));
    co_return co_await run_posted_step(std::move(post), limit);
}

asio::awaitable<Result<void>> click_at(framework::Webview view, double x, double y) {
    for (std::string_view type : kClick) {
        auto params = mouse_params(type, x, y);
        std::string method(kMouseMethod);
        auto sent = co_await devtools_call(view, std::move(method), std::move(params));
        if (!sent) co_return tl::unexpected(std::move(sent.error()));
    }
    co_return Result<void>{};
}

namespace {

constexpr std::array<std::string_view, 2> kEnter{"keyDown", "keyUp"};

json::Value enter_params(std::string_view type) {
    json::Object params{{"type", std::string(type)},
                        {"key", "Enter"},
                        {"code", "Enter"},
                        {"windowsVirtualKeyCode", 13},
                        {"nativeVirtualKeyCode", 13}};
    if (type == "keyDown") params.set("text", "\r");
    return params;
}

// The page's state, or nothing when the agent didn't answer.
asio::awaitable<std::optional<json::Value>> look(framework::Webview view) {
    json::Value args = json::Object();
    std::string op = "state";
    auto state = co_await agent_call(std::move(view), std::move(op), std::move(args));
    // The agent's error is dropped: Enter has already been sent, so a page that doesn't answer
    // must not make the typing fail.
    if (!state) co_return std::nullopt;
    co_return std::move(*state);
}

json::Value url_of(const json::Value& state) {
    const json::Value* url = state.get("url");
    return url ? *url : json::Value();
}

// A missing or non-string ready counts as still loading, which keeps type_text from asking for a
// submit.
bool complete(const json::Value& state) {
    const json::Value* ready = state.get("ready");
    return ready && ready->is_string() && ready->as_string() == "complete";
}

}  // namespace

// The clock is held by reference across the waits, so it must outlive the coroutine. With submit,
// an empty text still leads to the wait and Enter.
asio::awaitable<Result<void>> type_text(framework::Webview view, framework::Clock& clock, std::string text,
                                        bool submit) {
    if (!text.empty()) {
        json::Value params = json::Object{{"text", std::move(text)}};
        std::string method = "Input.insertText";
        auto typed = co_await devtools_call(view, std::move(method), std::move(params));
        if (!typed) co_return tl::unexpected(std::move(typed.error()));
    }
    if (!submit) co_return Result<void>{};
    co_await clock.sleep_for(kBeforeEnter);
    for (std::string_view type : kEnter) {
        auto params = enter_params(type);
        std::string method = "Input.dispatchKeyEvent";
        auto pressed = co_await devtools_call(view, std::move(method), std::move(params));
        if (!pressed) co_return tl::unexpected(std::move(pressed.error()));
    }
    // This look gives the address to compare with. If either look gets no answer, the address has
    // changed or the page isn't complete, no submit is asked for, since Enter may already have
    // sent the form and a second submit could send it twice.
    auto first = co_await look(view);
    co_await clock.sleep_for(kAfterEnter);
    auto second = co_await look(view);
    // Enter did nothing to be seen: the form is asked to submit itself.
    if (first && second && url_of(*first) == url_of(*second) && complete(*second)) {
        json::Value args = json::Object();
        std::string op = "submit";
        (void)co_await agent_call(view, std::move(op), std::move(args));
    }
    co_return Result<void>{};
}

namespace {

std::optional<double> number_in(const json::Value& answer, std::string_view key) {
    const json::Value* value = answer.get(key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->to_f64();
}

json::Value arrow_params(std::string_view type, bool left) {
    const int code = left ? 37 : 39;
    const std::string key = left ? "ArrowLeft" : "ArrowRight";
    return json::Object{{"type", std::string(type)},
                        {"key", key},
                        {"code", key},
                        {"windowsVirtualKeyCode", code},
                        {"nativeVirtualKeyCode", code}};
}

constexpr std::array<std::string_view, 2> kArrow{"rawKeyDown", "keyUp"};

}  // namespace

// Works as a loop of press, wait and read, since how far one key moves the slider is up to the
// page. A failed key message or agent call is an error, while Missed is an ordinary result.
asio::awaitable<Result<SliderMove>> set_volume_slider(framework::Webview view, framework::Clock& clock,
                                                      double value) {
    json::Value none = json::Object();
    std::string op = "volumeSlider";
    auto slider = co_await agent_call(view, std::move(op), std::move(none));
    if (!slider) co_return tl::unexpected(std::move(slider.error()));
    const json::Value* found = slider->get("found");
    if (!found || !found->is_bool() || !found->as_bool()) co_return SliderMove::Missed;
    const double min = number_in(*slider, "min").value_or(0);
    const double max = number_in(*slider, "max").value_or(100);
    const double level = std::clamp(value, 0.0, 100.0);
    // The percentage is mapped onto the slider's own range: with min 20, max 220 and a value of
    // 30, the target is 20 + 30 * 200 / 100 = 80 and the tolerance 0.5 + 200 / 40 = 5.5, so
    // readings from 74.5 to 85.5 count as there.
    const double target = min + level * (max - min) / 100;
    const double tolerance = 0.5 + (max - min) / 40;
    double now = number_in(*slider, "now").value_or(min);
    int unchanged = 0;
    // The distance is checked before each press, so a slider already in place is not touched. The
    // position after the last allowed press is judged below the loop instead.
    for (int presses = 0; presses < kMaxSliderPresses;) {
        ++presses;
        if (std::abs(now - target) <= tolerance) co_return SliderMove::Reached;
        const bool left = now > target;
        for (std::string_view type : kArrow) {
            auto params = arrow_params(type, left);
            std::string method = "Input.dispatchKeyEvent";
            auto pressed = co_await devtools_call(view, std::move(method), std::move(params));
            if (!pressed) co_return tl::unexpected(std::move(pressed.error()));
        }
        co_await clock.sleep_for(kAfterArrow);
        json::Value args = json::Object();
        std::string read = "sliderValue";
        auto reading = co_await agent_call(view, std::move(read), std::move(args));
        if (!reading) co_return tl::unexpected(std::move(reading.error()));
        // A reading without a number counts as no movement, so it adds to the unmoved count.
        const double next = number_in(*reading, "now").value_or(now);
        if (std::abs(next - now) < std::numeric_limits<double>::epsilon()) {
            now = next;
            // One or two still readings are tolerated; the third in a row gives up, as with a
            // slider that ignores the keys.
            if (++unchanged > 2) co_return SliderMove::Missed;
        } else {
            unchanged = 0;
            now = next;
        }
    }
    // The doubled tolerance accepts a slider whose steps are too coarse to land closer. With a
    // range of 0 to 100, steps of 10 and a target of 45, it swings between 40 and 50, each 5 away:
    // more than 3 but within 6, so Reached.
    co_return std::abs(now - target) <= 2 * tolerance ? SliderMove::Reached : SliderMove::Missed;
}

}  // namespace velmoran::browser
