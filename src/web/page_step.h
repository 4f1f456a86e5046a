// page_step.h: one step in a page of a child webview: a script evaluated in its top frame, waited for on
// the asynchronous runtime within a time limit, so that a hung or busy page never holds up a command.
// (The browser pane's module; its steps build on nothing but the webview host, so it sits with web/.)
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/one_shot.h"
#include "framework/webviews.h"

namespace velmoran::browser {

// Every step a command sends to a page is answered, or given up, within this.
constexpr std::chrono::milliseconds kStepLimit = std::chrono::seconds(15);

inline constexpr std::string_view kStepTooLong = "The browser took too long to respond";
inline constexpr std::string_view kStepNotRun = "The browser didn't run the step";

using StepAnswer = Result<std::string>;

// Runs `script` (a complete synchronous expression or program) in the view's top frame, in `world`, and
// answers with the JSON text of its completion value ("null" for undefined or what JSON can't write), or
// with the failure: the script's exception message, the host's refusal (the view closed, the window
// closing), kStepNotRun or kStepTooLong. A promise is not awaited. Steps on one view are not serialised;
// each gets its own answer. A step given up (time limit, or the caller's task dropped) is cancelled in
// the page's host, and its late answer dropped.
boost::asio::awaitable<StepAnswer> run_step(framework::Webview view, std::string script,
                                            framework::ScriptWorld world = framework::ScriptWorld::page(),
                                            std::chrono::milliseconds limit = kStepLimit);

// The other kinds of step a host takes (input given to a view) go the way a script does: `post` hands
// the host the answer callback and gives the host's cancel, or its refusal, which is returned at once;
// the answer is then waited for as run_step waits, and a step given up is cancelled in the host.
using PostStep = std::function<Result<framework::StepCancel>(std::function<void(StepAnswer)> answer)>;
boost::asio::awaitable<StepAnswer> run_posted_step(PostStep post,
                                                   std::chrono::milliseconds limit = kStepLimit);

// Waits for a step's answer: the answer as sent, kStepNotRun when every sender went without sending, or
// kStepTooLong once `limit` has passed (the receiver is then dropped, so a late answer goes nowhere).
boost::asio::awaitable<StepAnswer> wait_for_answer(OneShotReceiver<StepAnswer> receiver,
                                                   std::chrono::milliseconds limit = kStepLimit);

}  // namespace velmoran::browser
