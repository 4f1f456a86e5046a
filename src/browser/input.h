// input.h: real input for the pages of the browser pane and the reader, in the shape of the DevTools
// protocol's input methods: pointer clicks, the few keys the app presses, and typed text. Each message
// becomes the window system's own event on the view, so the page cannot tell it from a person's.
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

// The answer of every input method that worked.
inline constexpr std::string_view kInputDone = "{}";
// WebKit drops some events of a view that is not on screen (a press is lost, its release arrives), so a
// hidden view is given no input at all.
inline constexpr std::string_view kPaneHidden =
    "The browser is hidden, so it can't be clicked or typed into. Show it first.";

// The view's input for one message: "Input.dispatchMouseEvent" (types "mouseMoved", "mousePressed",
// "mouseReleased"; the left button), "Input.dispatchKeyEvent" (types "keyDown", "rawKeyDown", "keyUp";
// the keys "Enter", "ArrowLeft", "ArrowRight") and "Input.insertText" (`text`). Any other method,
// type, button, key or a point that is not a number is refused with a sentence naming it.
Result<framework::ViewInput> input_for(std::string_view method, const json::Value& params);

// Sends one message to the view and answers kInputDone once the page has handled it, or the failure:
// input_for's refusal, the host's (the view closed, hidden), kStepNotRun, kStepTooLong. Posted,
// answered and cancelled as run_step is.
boost::asio::awaitable<StepAnswer> devtools_call(framework::Webview view, std::string method,
                                                 json::Value params,
                                                 std::chrono::milliseconds limit = kStepLimit);

// A left click at (x, y), the viewport's CSS pixels, as a person makes it: a move there, a press and a
// release, each handled before the next is sent. A coordinate that is not finite is sent as null (and
// refused). The first failure is returned; the messages after it are not sent.
boost::asio::awaitable<Result<void>> click_at(framework::Webview view, double x, double y);

// How long typing waits: after the text before Enter, and between the two looks at the page after it.
inline constexpr std::chrono::milliseconds kBeforeEnter{300};
inline constexpr std::chrono::milliseconds kAfterEnter{1200};

// Types `text` into the focused field as one "Input.insertText" (nothing for an empty text: there is
// nothing to insert); with `submit`, presses Enter after kBeforeEnter and, when kAfterEnter later the
// page is complete at the same address, asks the field's form to submit itself. The first failed
// message is the failure; the looks at the page and the form's answer are not.
boost::asio::awaitable<Result<void>> type_text(framework::Webview view, framework::Clock& clock,
                                               std::string text, bool submit);

// Moving a site's own volume slider with the arrow keys, as a keyboard user would.
inline constexpr int kMaxSliderPresses = 60;
inline constexpr std::chrono::milliseconds kAfterArrow{60};
enum class SliderMove { Reached, Missed };

// Moves the page's volume slider (agent op "volumeSlider") towards `value` (0 to 100 of its range) one
// arrow key at a time, until it is within 0.5 + range / 40 of it. Missed when there is no slider, when
// three readings in a row find it unmoved, or when 60 presses leave it more than twice that away.
boost::asio::awaitable<Result<SliderMove>> set_volume_slider(framework::Webview view, framework::Clock& clock,
                                                             double value);

}  // namespace velmoran::browser
