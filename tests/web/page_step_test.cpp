// The page step's wait on a scripted webview host: what each ending of a step answers, and which endings
// cancel the step in the host.
#include "web/page_step.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/runtime.h"
#include "support/refusing_webview_host.h"

namespace velmoran::browser {
namespace {

namespace asio = boost::asio;
using framework::Done;
using framework::Webview;
using namespace std::chrono_literals;

using Answer = std::function<void(StepAnswer)>;

// A host whose steps the test answers, drops or leaves unanswered; it counts the cancels it gets.
class ScriptedHost final : public testing::RefusingWebviewHost {
public:
    Result<framework::StepCancel> evaluate(const Webview&, std::string script,
                                           const framework::ScriptWorld& world, Answer answer) override {
        // Comes before the script is recorded or the answer kept, so a refused step leaves no
        // trace in the host and gets no cancel handle.
        if (refusal) return fail(*refusal);
        std::lock_guard lock(mutex_);
        // Steps for the page are recorded bare, others with their world's name in front, as in
        // "agent: 'second'".
        scripts_.push_back(world.is_page() ? script : world.name + ": " + script);
        // Answers inside the call, before the caller has its cancel handle.
        if (answer_at_once) {
            answer(*answer_at_once);
        } else {
            pending_.push_back(std::move(answer));
        }
        changed_.notify_all();
        // A cancel is only counted. It doesn't take the answer out of pending_, so a test can
        // still take and use it after the step was given up.
        return framework::StepCancel([this] { ++cancels; });
    }

    // The oldest step waiting for its answer, once there is one.
    Answer take() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a step that arrived before the wait began. After 10 s without
        // one the throw fails the test instead of hanging it.
        if (!changed_.wait_for(lock, 10s, [this] { return !pending_.empty(); }))
            throw std::runtime_error("no step");
        // Moved out, so the host keeps no copy and dropping the returned answer really drops it.
        Answer a = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return a;
    }
    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

    std::optional<std::string> refusal;
    std::optional<StepAnswer> answer_at_once;
    std::atomic<int> cancels{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> pending_;
    std::vector<std::string> scripts_;
};

// Puts a value and an error into one string, so a table can list both kinds of ending in one
// column.
std::string text_of(const StepAnswer& answer) {
    return answer ? *answer : "failed: " + answer.error().message;
}

struct Rig {
    framework::Runtime runtime;
    ScriptedHost host;
    Webview view{&host, nullptr, "scripted"};

    std::future<StepAnswer> step(std::string script, std::chrono::milliseconds limit = 10s,
                                 framework::ScriptWorld world = {}) {
        // The future carries the step's answer to the test's thread. An exception thrown in the
        // coroutine would come out of get().
        return asio::co_spawn(runtime.executor(), run_step(view, std::move(script), std::move(world), limit),
                              asio::use_future);
    }
};

TEST(PageStep, EachEndingOfAStepGivesItsAnswerAndOnlyAGivenUpStepIsCancelled) {
    struct Case {
        std::string_view name;
        std::function<void(Answer)> host_side;  // what the host does with the step's answer
        std::chrono::milliseconds limit;
        std::string_view expected;
        int cancels;
    };
    // Holding the answer is what makes the last row time out. If it were destroyed, the step would
    // end as "dropped unsent" instead.
    std::vector<Answer> kept;  // answers the host holds on to past the step's end
    const Case cases[] = {
        {"value", [](Answer a) { a(std::string("2")); }, 10s, "2", 0},
        {"exception", [](Answer a) { a(fail("boom")); }, 10s, "failed: boom", 0},
        {"dropped unsent", [](Answer) {}, 10s, "failed: The browser didn't run the step", 0},
        {"no answer in time", [&kept](Answer a) { kept.push_back(std::move(a)); }, 30ms,
         "failed: The browser took too long to respond", 1},
    };
    for (const auto& c : cases) {
        // A fresh rig for each row starts the cancel count at 0.
        Rig rig;
        auto answer = rig.step("1+1", c.limit);
        // take() blocks until the step has reached the host, so the host's side always acts on a
        // step that is under way.
        c.host_side(rig.host.take());
        EXPECT_EQ(text_of(answer.get()), c.expected) << c.name;
        rig.runtime.stop();
        // Just the timed-out row expects 1. A value, an exception and a dropped answer end the
        // step from the host's side, leaving nothing to cancel.
        EXPECT_EQ(rig.host.cancels.load(), c.cancels) << c.name;
    }
}

TEST(PageStep, ALateAnswerGoesNowhere) {
    Rig rig;
    auto answer = rig.step("'late'", 20ms);
    // Works even if the 20 ms have already passed, since the answer stays queued after a cancel.
    Answer late = rig.host.take();
    EXPECT_EQ(text_of(answer.get()), "failed: The browser took too long to respond");
    late(std::string("\"late\""));  // the waiting side has gone: dropped without effect
    EXPECT_EQ(rig.host.cancels.load(), 1);
}

TEST(PageStep, AnAnswerGivenBeforeTheWaitBeginsIsKept) {
    Rig rig;
    // Set before the step starts, because evaluate reads it on the runtime's side.
    rig.host.answer_at_once = StepAnswer(std::string("\"at once\""));
    EXPECT_EQ(text_of(rig.step("document.title").get()), R"("at once")");
}

TEST(PageStep, ARefusedStepWaitsForNothing) {
    Rig rig;
    rig.host.refusal = "The webview was closed.";
    EXPECT_EQ(text_of(rig.step("1").get()), "failed: The webview was closed.");
    EXPECT_TRUE(rig.host.scripts().empty());
}

TEST(PageStep, StepsInFlightTogetherGetTheirOwnAnswersInAnyOrder) {
    Rig rig;
    auto first = rig.step("'first'");
    // Taken before the second step starts, so a surely belongs to the first step and the recorded
    // scripts have a fixed order.
    Answer a = rig.host.take();
    auto second = rig.step("'second'", 10s, framework::ScriptWorld::isolated("agent"));
    Answer b = rig.host.take();
    // Answered in reverse order: a mix-up of the two steps would swap the texts checked below.
    b(std::string("\"second\""));
    a(std::string("\"first\""));
    EXPECT_EQ(text_of(first.get()), R"("first")");
    EXPECT_EQ(text_of(second.get()), R"("second")");
    EXPECT_EQ(rig.host.scripts(), (std::vector<std::string>{"'first'", "agent: 'second'"}));
}

TEST(PageStep, ACallerWhoseTaskIsStoppedCancelsItsStep) {
    Rig rig;
    std::promise<void> ended;
    auto task =
        rig.runtime.spawn_abortable([](Webview view, std::promise<void>* ended) -> asio::awaitable<void> {
            // Its destructor signals however the coroutine ends, by return, exception or abort. It
            // is declared before the co_await, so it goes after the awaited step has been torn
            // down. The view and the promise come in as parameters because captures would die with
            // the temporary lambda while the coroutine still runs.
            struct Ended {
                std::promise<void>* p;
                ~Ended() { p->set_value(); }
            } mark{ended};
            (void)co_await run_step(view, "for (;;) {}");
        }(rig.view, &ended));
    // Makes sure the step is waiting in the host before the abort, and keeps its answer alive so
    // the step can't end by a drop instead.
    Answer held = rig.host.take();
    task.abort();
    // Waits for the coroutine to be gone, since the cancel is counted while it unwinds.
    ended.get_future().get();
    EXPECT_EQ(rig.host.cancels.load(), 1);
}

}  // namespace
}  // namespace velmoran::browser
