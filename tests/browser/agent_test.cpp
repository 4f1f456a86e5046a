// The agent's calls and the settle wait, on a scripted page whose every step answers at once, in the
// virtual time of a manual clock: each case sees exactly when the page was asked what.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/agent.h"
#include "framework/clock.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/virtual_time.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using browser::Page;
using browser::StepAnswer;
using namespace std::chrono_literals;

// A page that answers each agent operation from a script: `answer(op, call number of that op)`.
class ScriptedPage final : public Page {
public:
    ScriptedPage(framework::ManualClock& clock, std::function<StepAnswer(const std::string&, int)> answer)
        : clock_(clock), answer_(std::move(answer)) {}

    // Takes the agent call apart instead of running it: checks the agent prefix, keeps what
    // follows, reads the operation name and notes the virtual time. The answer comes from the
    // script without a pause, so the clock moves only by the waits of the code under test.
    asio::awaitable<StepAnswer> run(std::string script) override {
        const std::string head = std::string("(") + browser::kAgentScript + ")(";
        if (script.compare(0, head.size(), head) != 0) co_return fail("not an agent call");
        script.erase(0, head.size());
        scripts.push_back(script);
        // What follows the agent: "<op as JSON>, <args>)".
        auto comma = script.find("\", ");
        // The cut keeps the closing quote: in "sig", {}) the match is at index 4, and the first
        // five characters parse as a JSON string. Without a match, npos + 1 wraps to 0, the text
        // is empty and the name becomes a question mark.
        auto op = json::parse(script.substr(0, comma + 1));
        std::string name = op && op->is_string() ? op->as_string() : "?";
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now().time_since_epoch());
        calls.push_back(name + "@" + std::to_string(at.count()));
        // The script gets the count from before this call, kept per operation, so the first sig
        // call is number 0 even if state was asked earlier.
        co_return answer_(name, counts_[name]++);
    }
    asio::awaitable<Result<void>> navigate(std::string) override { co_return fail("no navigation here"); }
    asio::awaitable<Result<std::string>> current_url() override { co_return fail("no address here"); }

    std::vector<std::string> calls;    // "op@ms", the virtual time of each call
    std::vector<std::string> scripts;  // what followed the agent in each

private:
    // Held by reference, so the clock must outlive the page; the tests declare it first.
    framework::ManualClock& clock_;
    std::function<StepAnswer(const std::string&, int)> answer_;
    std::map<std::string, int> counts_;
};

template <class T>
T in_virtual_time(framework::ManualClock& clock, asio::awaitable<T> task) {
    VirtualTime time(clock);
    return time.run(std::move(task));
}

// Builds one fingerprint as the page would answer it: n is the element count and t the text length
// that the settle cases vary.
std::string sig(std::string_view url, std::string_view ready, std::int64_t n, std::int64_t t) {
    json::Object o{{"url", std::string(url)}, {"ready", std::string(ready)}, {"n", n}, {"t", t}};
    return json::to_text(json::Value(std::move(o)));
}

const std::string kState = R"({"ready":"complete","title":"T","url":"https://a.example/"})";

// A step can succeed and still carry no answer: JSON null, text that isn't JSON and empty text
// give kNoAnswer, while false is a real value. A failed step keeps its own message.
TEST(AgentCall, AnswersTheAgentsValueAndRefusesEmptyOnes) {
    struct Case {
        std::string_view name;
        StepAnswer step;
        std::string expected;  // the value as JSON, or "!" and the failure
    };
    const Case cases[] = {
        {"an object", std::string(R"({"a":1})"), R"({"a":1})"},
        {"a string", std::string(R"("x")"), R"("x")"},
        {"false", std::string("false"), "false"},
        {"null", std::string("null"), "!" + std::string(browser::kNoAnswer)},
        {"no JSON", std::string("undefined"), "!" + std::string(browser::kNoAnswer)},
        {"empty", std::string(""), "!" + std::string(browser::kNoAnswer)},
        {"a step's failure", fail(std::string(browser::kStepTooLong)),
         "!" + std::string(browser::kStepTooLong)},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        ScriptedPage page(clock, [&c](const std::string&, int) { return c.step; });
        auto answer = in_virtual_time(clock, browser::agent_call(page, "state", json::Object{}));
        std::string got = answer ? json::to_text(*answer) : "!" + answer.error().message;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AgentCall, WritesTheOperationAndArgumentsAsJson) {
    framework::ManualClock clock;
    ScriptedPage page(clock, [](const std::string&, int) { return StepAnswer(std::string("1")); });
    (void)in_virtual_time(clock,
                          browser::agent_call(page, "a\"b\\c", json::Object{{"maxChars", 0}, {"k", "v"}}));
    ASSERT_EQ(page.scripts.size(), 1u);
    // The operation name is escaped as a JSON string, so a quote or backslash in it doesn't end
    // the string early. The keys come out sorted, k before maxChars, though they were given the
    // other way round.
    EXPECT_EQ(page.scripts[0], R"("a\"b\\c", {"k":"v","maxChars":0}))");
}

TEST(AgentCall, TheAgentIsOneFunctionExpression) {
    std::string_view agent = browser::kAgentScript;
    // The call wraps the agent in brackets and applies it to the arguments, which works only if
    // the agent is an expression.
    EXPECT_NE(agent.find("(function (op, args)"), std::string_view::npos);
    EXPECT_EQ(agent.find("@VELMORAN"), std::string_view::npos);
}

// Fingerprints by call number; past the list, the last one repeats. "fail" answers a failed step.
std::function<StepAnswer(const std::string&, int)> fingerprints(std::vector<std::string> sigs,
                                                                StepAnswer state = kState) {
    // Needs at least one fingerprint: with an empty list, size() - 1 would wrap and the index
    // would run past the end. With two entries, calls 0, 1 and 2 read entries 0, 1 and 1.
    return [sigs = std::move(sigs), state = std::move(state)](const std::string& op, int n) -> StepAnswer {
        if (op == "state") return state;
        const std::string& s = sigs[std::min<std::size_t>(n, sigs.size() - 1)];
        if (s == "fail") return fail(std::string(browser::kStepNotRun));
        return s;
    };
}

// Fingerprint k is taken at 500 + 350 k ms, and a settled page is asked for its state right after
// the last one. Three that agree are needed: element counts 10, 14, 14, 14 start over at the
// second, so the fourth settles it, at 500 + 3 * 350 = 1550.
TEST(Settle, FollowsThePagesFingerprintsInVirtualTime) {
    const auto a = [](std::int64_t n, std::int64_t t, std::string_view ready = "complete") {
        return sig("https://a.example/", ready, n, t);
    };
    struct Case {
        std::string_view name;
        std::vector<std::string> sigs;
        bool settled;
        std::size_t sig_calls;
        std::string last_call;
    };
    // In the case that isn't complete yet, the two agreeing interactive fingerprints don't settle
    // the page, nor does the first complete one at 1200; the second complete one, at 1550, does.
    const Case cases[] = {
        // 500 ms, then two pauses of 350 ms: three fingerprints.
        {"a static page", {a(10, 100)}, true, 3, "state@1200"},
        {"3 elements and 80 characters apart still match",
         {a(10, 100), a(13, 180), a(10, 100)},
         true,
         3,
         "state@1200"},
        {"4 elements apart start over",
         {a(10, 100), a(14, 100), a(14, 100), a(14, 100)},
         true,
         4,
         "state@1550"},
        {"81 characters apart start over",
         {a(10, 100), a(10, 181), a(10, 181), a(10, 181)},
         true,
         4,
         "state@1550"},
        {"another address starts over",
         {a(10, 100), a(10, 100), sig("https://b.example/", "complete", 10, 100), a(10, 100), a(10, 100),
          a(10, 100)},
         true,
         6,
         "state@2250"},
        {"not complete yet",
         {a(10, 100, "interactive"), a(10, 100, "interactive"), a(10, 100)},
         true,
         4,
         "state@1550"},
        {"a failed fingerprint neither counts nor breaks the run",
         {a(10, 100), a(10, 100), "fail", a(10, 100)},
         true,
         4,
         "state@1550"},
        // Polling ends once 12 whole seconds have passed: fingerprints at 500 + 350 k for k up to 34.
        {"text that grows by 100 every time", {}, false, 35, "state@12750"},
        {"a page that never answers", {"fail"}, false, 35, "state@12750"},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        std::vector<std::string> sigs = c.sigs;
        // An empty list stands for the growing page. Steps of 100 are beyond the 80 allowed, and
        // 40 entries cover the 35 calls, so the last entry is not repeated, which would let the
        // page settle.
        if (sigs.empty())
            for (int i = 0; i < 40; ++i)
                sigs.push_back(a(10, 100 * i));
        ScriptedPage page(clock, fingerprints(sigs));
        auto settled = in_virtual_time(clock, browser::settle(page, clock));
        EXPECT_EQ(settled.settled, c.settled) << c.name;
        EXPECT_EQ(json::to_text(settled.state), kState) << c.name;
        std::size_t sig_calls = 0;
        for (const auto& call : page.calls)
            sig_calls += call.starts_with("sig@");
        EXPECT_EQ(sig_calls, c.sig_calls) << c.name;
        ASSERT_FALSE(page.calls.empty()) << c.name;
        EXPECT_EQ(page.calls.front(), "sig@500") << c.name;
        EXPECT_EQ(page.calls.back(), c.last_call) << c.name;
    }
}

TEST(Settle, FallsBackToTheLastFingerprintThenNull) {
    struct Case {
        std::string_view name;
        std::vector<std::string> sigs;
        std::string state;
    };
    // A loading page doesn't settle although this fingerprint repeats, so polling runs to its
    // limit. The failed state is then replaced by the newest fingerprint, the one with n = 7, not
    // the first with 5.
    const std::string last = sig("https://a.example/", "loading", 7, 2);
    const Case cases[] = {
        {"the state failed", {sig("https://a.example/", "loading", 5, 1), last}, last},
        {"nothing answered", {"fail"}, "null"},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        ScriptedPage page(clock, fingerprints(c.sigs, fail(std::string(browser::kStepTooLong))));
        auto settled = in_virtual_time(clock, browser::settle(page, clock));
        EXPECT_FALSE(settled.settled) << c.name;
        EXPECT_EQ(json::to_text(settled.state), c.state) << c.name;
    }
}

TEST(Settle, ItsPollingLimitIsASetting) {
    framework::ManualClock clock;
    std::vector<std::string> growing;
    for (int i = 0; i < 40; ++i)
        growing.push_back(sig("https://a.example/", "complete", 1, 100 * i));
    ScriptedPage page(clock, fingerprints(growing));
    browser::SettleSettings settings;
    settings.poll_limit = 2s;
    auto settled = in_virtual_time(clock, browser::settle(page, clock, settings));
    EXPECT_FALSE(settled.settled);
    // 500 + 350 k while 350 k < 2000 ms: k up to 5, then one pause more.
    EXPECT_EQ(page.calls.size(), 7u);
    // The last fingerprint is at 500 + 5 * 350 = 2250, and the pause after it puts the state at
    // 2600: six fingerprints and one state make the seven calls.
    EXPECT_EQ(page.calls.back(), "state@2600");
}

}  // namespace
}  // namespace velmoran::testing
