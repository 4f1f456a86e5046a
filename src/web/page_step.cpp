#include "web/page_step.h"

#include <functional>
#include <optional>
#include <utility>

namespace velmoran::browser {

namespace asio = boost::asio;

namespace {

// A limit this long is no limit: the wait has no deadline rather than an overflowing one.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24 * 365);

// Made outside the coroutine: g++ 12 has destroyed a lambda's captures twice when it was made inside one.
std::function<void(StepAnswer)> answer_into(OneShotSender<StepAnswer> sender) {
    return [sender](StepAnswer answer) { sender.send(std::move(answer)); };
}

// Cancels the step in the page's host unless it was answered: on a time-out, and when the caller's task
// is dropped while it waits.
class CancelUnlessAnswered {
public:
    explicit CancelUnlessAnswered(framework::StepCancel cancel) : cancel_(std::move(cancel)) {}
    ~CancelUnlessAnswered() {
        if (armed_) cancel_();
    }
    CancelUnlessAnswered(const CancelUnlessAnswered&) = delete;
    CancelUnlessAnswered& operator=(const CancelUnlessAnswered&) = delete;
    void answered() { armed_ = false; }

private:
    framework::StepCancel cancel_;
    bool armed_ = true;
};

}  // namespace

asio::awaitable<StepAnswer> wait_for_answer(OneShotReceiver<StepAnswer> receiver,
                                            std::chrono::milliseconds limit) {
    std::optional<StepAnswer> answer;
    if (limit >= kNoDeadline) {
        answer = co_await receiver.receive();
    } else {
        auto received = co_await receiver.receive_for(limit);
        if (received.timed_out) co_return fail(std::string(kStepTooLong));
        answer = std::move(received.value);
    }
    if (!answer) co_return fail(std::string(kStepNotRun));
    co_return std::move(*answer);
}

asio::awaitable<StepAnswer> run_posted_step(PostStep post, std::chrono::milliseconds limit) {
    auto [sender, receiver] = one_shot<StepAnswer>();
    auto posted = post(answer_into(std::move(sender)));
    // Refused: nothing was posted and nothing waits.
    if (!posted) co_return tl::unexpected(posted.error());
    CancelUnlessAnswered guard(std::move(*posted));
    auto answer = co_await wait_for_answer(std::move(receiver), limit);
    // Only a step given up is still in the host; one that answered or was dropped there is not. (A caller
    // whose task is stopped leaves through the guard's destructor, which cancels.)
    if (answer || answer.error().message != kStepTooLong) guard.answered();
    co_return answer;
}

namespace {

// Made outside the coroutine, like every callback here.
PostStep post_script(framework::Webview view, std::string script, framework::ScriptWorld world) {
    return [view = std::move(view), script = std::move(script),
            world = std::move(world)](std::function<void(StepAnswer)> answer) mutable {
        return view.host().evaluate(view, std::move(script), world, std::move(answer));
    };
}

}  // namespace

asio::awaitable<StepAnswer> run_step(framework::Webview view, std::string script,
                                     framework::ScriptWorld world, std::chrono::milliseconds limit) {
    auto post = post_script(std::move(view), std::move(script), std::move(world));
    co_return co_await run_posted_step(std::move(post), limit);
}

}  // namespace velmoran::browser
