// The input layer on a scripted webview host: which messages become which input (and which are refused
// before anything reaches the host), how each step ends, and the three messages of a click.
#include "browser/input.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/runtime.h"
#include "json/reader.h"
#include "support/refusing_webview_host.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using framework::Done;
using framework::ViewInput;
using framework::Webview;
using namespace std::chrono_literals;

// Writes an input as one line of text, so the cases can compare what reached the host as plain
// strings. The brackets around the text make an empty one visible.
std::string line_of(const ViewInput& input) {
    auto number = [](double v) {
        std::string text = std::to_string(v);
        // std::to_string gives six decimals, so 70.500000 becomes 70.5. For 160.000000 the search
        // stops at the point, which the next line drops, so the zero that belongs to 160 stays.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        return text;
    };
    // Indexed by the key's enum value, so the order here must match the enum's; a new key needs an
    // entry, or the lookup would run past the array.
    const char* keys[] = {"Return", "Left", "Right"};
    switch (input.kind) {
        case ViewInput::Kind::PointerMove:
            return "move " + number(input.x) + " " + number(input.y);
        case ViewInput::Kind::PointerPress:
            return "press " + number(input.x) + " " + number(input.y);
        case ViewInput::Kind::PointerRelease:
            return "release " + number(input.x) + " " + number(input.y);
        case ViewInput::Kind::KeyPress:
            return std::string("key-press ") + keys[static_cast<int>(input.key)] + " [" + input.text + "]";
        case ViewInput::Kind::KeyRelease:
            return std::string("key-release ") + keys[static_cast<int>(input.key)] + " [" + input.text + "]";
        case ViewInput::Kind::InsertText:
            return "insert [" + input.text + "]";
    }
    return "?";
}

// A host that records the input it is given and ends each step as `ending` says for its number.
class InputHost final : public testing::RefusingWebviewHost {
public:
    // Records the input before choosing how it ends, so a refused input shows up in the list too.
    // A step that finishes calls its callback inside this call, before the cancel handle is
    // returned and with the lock held; a callback that gave the next input directly would lock the
    // same mutex again.
    Result<framework::StepCancel> give_input(const Webview&, ViewInput input,
                                             std::function<void(Result<void>)> done) override {
        std::lock_guard lock(mutex);
        // Counted from 0 and taken before the push, so the first input reads the first ending.
        const int n = static_cast<int>(given.size());
        given.push_back(line_of(input));
        std::string how = n < static_cast<int>(endings.size()) ? endings[n] : "done";
        // Leaves without calling the callback or handing out a cancel handle: the failure is the
        // return value.
        if (how == "refuse") return fail("The webview was closed.");
        if (how == "done") done({});
        if (how == "fail") done(fail("The webview is hidden."));
        if (how == "fail other") done(fail("WebKit said no."));
        // Kept alive so that the step is neither ended nor dropped; the caller's time limit has to
        // finish it.
        if (how == "hold") held.push_back(std::move(done));
        // "drop": `done` goes unsent.
        return framework::StepCancel([this] { ++cancels; });
    }

    std::mutex mutex;
    std::vector<std::string> endings;  // per input, in order; past the end: "done"
    std::vector<std::string> given;
    std::vector<std::function<void(Result<void>)>> held;
    // Atomic because a cancel handle raises it without taking the mutex.
    std::atomic<int> cancels{0};
};

struct Rig {
    framework::Runtime runtime;
    InputHost host;
    // Holds a pointer to the host, so the host is declared before it and destroyed after it.
    Webview view{&host, nullptr, "scripted"};

    // Runs before the members are destroyed, so the runtime is told to stop while the view and the
    // host still exist for work that uses them.
    ~Rig() { runtime.stop(); }

    // Runs one message on the runtime and blocks the test thread until it ends. The answer or the
    // failure comes back as one string, with failures prefixed, so a table needs a single column
    // for both.
    std::string call(std::string method, std::string_view params, std::chrono::milliseconds limit = 10s) {
        auto parsed = json::parse(params);
        if (!parsed) return "bad params";
        auto answer =
            asio::co_spawn(runtime.executor(),
                           browser::devtools_call(view, std::move(method), std::move(*parsed), limit),
                           asio::use_future)
                .get();
        return answer ? *answer : "failed: " + answer.error().message;
    }

    // Blocks as the message helper does; a click has no value to hand back, so success is a fixed
    // word.
    std::string click(double x, double y) {
        auto clicked =
            asio::co_spawn(runtime.executor(), browser::click_at(view, x, y), asio::use_future).get();
        return clicked ? "clicked" : "failed: " + clicked.error().message;
    }
};

TEST(DevtoolsCall, TurnsEachMessageIntoItsInputOrRefusesItBeforeTheHostSeesIt) {
    struct Case {
        std::string_view name;
        std::string_view method;
        std::string_view params;
        std::string_view answer;
        std::string_view given;  // what reached the host, or "" for nothing
    };
    // In the Enter cases the parameters are raw strings, so it is the JSON parser that turns the
    // escape into a carriage return; the expected line is an ordinary string that already holds
    // that character. A move needs no button, while a press or release without the left one is
    // refused.
    const Case cases[] = {
        {"move", "Input.dispatchMouseEvent", R"({"type":"mouseMoved","x":160,"y":70.5})", "{}",
         "move 160 70.5"},
        {"press", "Input.dispatchMouseEvent",
         R"({"type":"mousePressed","x":1,"y":2,"button":"left","clickCount":1})", "{}", "press 1 2"},
        {"release", "Input.dispatchMouseEvent",
         R"({"type":"mouseReleased","x":1,"y":2,"button":"left","clickCount":1})", "{}", "release 1 2"},
        {"Enter down", "Input.dispatchKeyEvent",
         R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"text":"\r"})", "{}",
         "key-press Return [\r]"},
        {"Enter up keeps no text", "Input.dispatchKeyEvent", R"({"type":"keyUp","key":"Enter","text":"\r"})",
         "{}", "key-release Return []"},
        {"raw arrow", "Input.dispatchKeyEvent", R"({"type":"rawKeyDown","key":"ArrowLeft"})", "{}",
         "key-press Left []"},
        {"arrow up", "Input.dispatchKeyEvent", R"({"type":"keyUp","key":"ArrowRight"})", "{}",
         "key-release Right []"},
        {"text", "Input.insertText", R"({"text":"héllo 世界 🙂"})", "{}", "insert [héllo 世界 🙂]"},
        {"empty text", "Input.insertText", R"({"text":""})", "{}", "insert []"},
        {"other method", "Runtime.evaluate", R"({"expression":"1"})",
         "failed: The browser doesn't take Runtime.evaluate messages.", ""},
        {"no type", "Input.dispatchMouseEvent", R"({"x":1,"y":1})",
         "failed: The browser takes no pointer input of type (none).", ""},
        {"wheel", "Input.dispatchMouseEvent", R"({"type":"mouseWheel","x":1,"y":1})",
         "failed: The browser takes no pointer input of type mouseWheel.", ""},
        {"press without button", "Input.dispatchMouseEvent", R"({"type":"mousePressed","x":1,"y":1})",
         "failed: The browser clicks with the left button only.", ""},
        {"middle button", "Input.dispatchMouseEvent",
         R"({"type":"mouseReleased","x":1,"y":1,"button":"middle"})",
         "failed: The browser clicks with the left button only.", ""},
        {"null x", "Input.dispatchMouseEvent", R"({"type":"mouseMoved","x":null,"y":1})",
         "failed: The browser can't click at a point that isn't a number.", ""},
        {"no y", "Input.dispatchMouseEvent", R"({"type":"mouseMoved","x":1})",
         "failed: The browser can't click at a point that isn't a number.", ""},
        {"text y", "Input.dispatchMouseEvent", R"({"type":"mouseMoved","x":1,"y":"2"})",
         "failed: The browser can't click at a point that isn't a number.", ""},
        {"other key", "Input.dispatchKeyEvent", R"({"type":"keyDown","key":"a","text":"a"})",
         "failed: The browser can't press the key a.", ""},
        {"char", "Input.dispatchKeyEvent", R"({"type":"char","key":"Enter"})",
         "failed: The browser takes no key input of type char.", ""},
        {"no text", "Input.insertText", "{}", "failed: There is no text to type.", ""},
        {"params not an object", "Input.insertText", R"(["x"])", "failed: There is no text to type.", ""},
    };
    for (const auto& c : cases) {
        Rig rig;
        EXPECT_EQ(rig.call(std::string(c.method), c.params), c.answer) << c.name;
        // Each case has a host of its own, so the first recorded input can only come from this
        // message.
        EXPECT_EQ(rig.host.given.empty() ? "" : rig.host.given.front(), c.given) << c.name;
    }
}

TEST(DevtoolsCall, EndsAsTheHostEndsTheStepAndOnlyAGivenUpStepIsCancelled) {
    struct Case {
        std::string_view name;
        std::string_view ending;
        std::chrono::milliseconds limit;
        std::string answer;
        int cancels;
    };
    // Dropping the callback and holding it end differently: a drop ends the call with its own
    // message, while a held one runs into the limit, 30 ms here to keep the test short, and is the
    // one case that counts a cancel. The hidden failure is reworded to kPaneHidden; the other host
    // messages pass through unchanged.
    const Case cases[] = {
        {"handled", "done", 10s, "{}", 0},
        {"refused by the host", "refuse", 10s, "failed: The webview was closed.", 0},
        {"hidden", "fail", 10s, "failed: " + std::string(browser::kPaneHidden), 0},
        {"failed otherwise", "fail other", 10s, "failed: WebKit said no.", 0},
        {"dropped unsent", "drop", 10s, "failed: The browser didn't run the step", 0},
        {"no answer in time", "hold", 30ms, "failed: The browser took too long to respond", 1},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.host.endings = {std::string(c.ending)};
        EXPECT_EQ(rig.call("Input.insertText", R"({"text":"x"})", c.limit), c.answer) << c.name;
        EXPECT_EQ(rig.host.cancels.load(), c.cancels) << c.name;
    }
}

TEST(ClickAt, SendsAMoveAPressAndAReleaseAtThePointAndStopsAtTheFirstFailure) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view name;
        double x;
        double y;
        std::vector<std::string> endings;
        std::string_view answer;
        std::vector<std::string> given;
    };
    // Endings are read per input, so done then drop fails the press and the release isn't sent. An
    // empty list lets all three inputs succeed. A point with one coordinate that isn't finite is
    // refused before the move, which leaves the host's list empty.
    const Case cases[] = {
        {"a click", 160, 70.25, {}, "clicked", {"move 160 70.25", "press 160 70.25", "release 160 70.25"}},
        {"the move fails", 1, 2, {"fail other"}, "failed: WebKit said no.", {"move 1 2"}},
        {"the press is not run",
         1,
         2,
         {"done", "drop"},
         "failed: The browser didn't run the step",
         {"move 1 2", "press 1 2"}},
        {"the release is refused",
         1,
         2,
         {"done", "done", "refuse"},
         "failed: The webview was closed.",
         {"move 1 2", "press 1 2", "release 1 2"}},
        {"not a number",
         std::nan(""),
         2,
         {},
         "failed: The browser can't click at a point that isn't a number.",
         {}},
        {"infinite", 1, -kInf, {}, "failed: The browser can't click at a point that isn't a number.", {}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.host.endings = c.endings;
        EXPECT_EQ(rig.click(c.x, c.y), c.answer) << c.name;
        // Comparing the whole list also checks the order, and that nothing follows the input that
        // failed.
        EXPECT_EQ(rig.host.given, c.given) << c.name;
    }
}

}  // namespace
}  // namespace velmoran::testing
