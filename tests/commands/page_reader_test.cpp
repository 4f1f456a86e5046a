// The page readings on a scripted reader, in virtual time: what each reading asks of the page and
// when, where it stops scrolling, when it reads a second time, what a stop does to a running and a
// waiting reading, and the checks of the address asked for and the one the reader ends on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browser/agent.h"
#include "commands/page_reader.h"
#include "framework/clock.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/virtual_time.h"
#include "web/address.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using browser::StepAnswer;
using commands::browser::PageReaderLock;
using commands::browser::Reader;
using commands::browser::reader_stops;
using namespace std::chrono_literals;

// What a scripted site does; every member has a plain default.
struct Site {
    // The "scroll" answer of the n-th scroll (from 0): {y, max}.
    std::function<std::string(int)> scroll = [](int) { return std::string(R"({"max":0,"y":0})"); };
    // The "text" answer of the n-th reading.
    std::function<std::string(int)> text = [](int) { return reading(std::string(300, 'x')); };
    // One result and no block, which is enough for a results reading to finish without a second
    // try.
    std::function<std::string(int)> serp = [](int) {
        return std::string(
            R"({"blocked":false,"results":[{"snippet":"","title":"A result here","url":"https://b.example/"}]})");
    };
    // Where a navigation ends up (a redirect), by address.
    std::map<std::string, std::string> redirects;
    // Called with each operation and its count, before it answers: where a test asks for a stop.
    std::function<void(const std::string&, int)> before = [](const std::string&, int) {};

    static std::string reading(std::string text) {
        json::Object o{{"url", "https://a.example/"},
                       {"title", "A"},
                       {"text", std::move(text)},
                       {"above", false},
                       {"below", false}};
        return json::to_text(json::Value(std::move(o)));
    }
};

// One object plays both the reader and the page it hands out, so a single log shows taking the
// reader, loading, scrolling and reading in their true order. It keeps a reference to the clock,
// which must outlive it.
class ScriptedReader final : public Reader, public browser::Page {
public:
    ScriptedReader(framework::ManualClock& clock, Site site) : clock_(clock), site_(std::move(site)) {
        // A fixed table for the two names the tests use, so the address checks do not depend on
        // the machine's name lookup.
        resolver_ = web::table_resolver({{"a.example", {"203.0.113.10"}}, {"b.example", {"203.0.113.11"}}});
    }

    // Reader
    asio::awaitable<Result<browser::Page*>> page() override {
        // Logged on the first call alone. An empty log therefore proves that a reading never even
        // asked for the page.
        if (!made_) log("reader");
        made_ = true;
        co_return static_cast<browser::Page*>(this);
    }
    web::Resolver& resolver() override { return *resolver_; }
    framework::Clock& clock() override { return clock_; }
    commands::browser::SettleSettings settle_settings() override { return {}; }

    // Page
    asio::awaitable<StepAnswer> run(std::string script) override {
        // The jump to the top is a bare script without the agent around it, so it is matched whole
        // before the agent call is taken apart.
        if (script == "window.scrollTo(0, 0)") {
            log("top");
            co_return std::string("null");
        }
        // An agent call has the form (agent)("op", {arguments}). Once the head is cut off, what is
        // left starts with the quoted operation name; a change to how the reader builds its calls
        // has to be followed here.
        const std::string head = std::string("(") + browser::kAgentScript + ")(";
        script.erase(0, head.size());
        // Finds the closing quote of the name. For "text", {"maxChars":100}) it is at index 5, and
        // the first 6 characters are the name with both quotes, which parses as a JSON string.
        auto comma = script.find("\", ");
        std::string op = json::parse(script.substr(0, comma + 1))->as_string();
        // n is the index of this call for its own operation, from 0. The count goes up before the
        // hook runs, so a stop asked for in the hook falls between the request and its answer.
        const int n = counts_[op]++;
        site_.before(op, n);
        // The signature is the same on each call, so the page looks settled as early as the settle
        // rule allows. Both this and "state" return before the log line: they are counted and
        // reach the hook, but do not show in steps().
        if (op == "sig") co_return R"({"n":5,"ready":"complete","t":10,"url":")" + url_ + "\"}";
        if (op == "state") co_return R"({"ready":"complete","title":"A","url":")" + url_ + "\"}";
        // The arguments start 3 characters after the closing quote, past the quote, comma and
        // space, and the length leaves out the final parenthesis. In the example above that is 25
        // - 5 - 4 = 16 characters, {"maxChars":100}.
        log(op + (op == "text" ? " " + script.substr(comma + 3, script.size() - comma - 4) : ""));
        if (op == "scroll") co_return site_.scroll(n);
        if (op == "text") co_return site_.text(n);
        if (op == "serp") co_return site_.serp(n);
        co_return fail("unknown operation");
    }
    asio::awaitable<Result<void>> navigate(std::string url) override {
        // The log keeps the address asked for, while url_ takes the one the redirect leads to;
        // later "sig", "state" and current_url answers report the latter.
        log("go " + url);
        auto redirect = site_.redirects.find(url);
        url_ = redirect == site_.redirects.end() ? url : redirect->second;
        co_return Result<void>{};
    }
    asio::awaitable<Result<std::string>> current_url() override { co_return url_; }

    // An operation that was never run gives 0; the lookup adds an entry for it, which is why this
    // is not const.
    int count(const std::string& op) { return counts_[op]; }
    // "what@ms", in order.
    std::vector<std::string> lines;
    // What was logged, without the times.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        // The time is cut at the last @, so an @ inside an address or an argument would stay.
        for (const auto& line : lines)
            out.push_back(line.substr(0, line.rfind('@')));
        return out;
    }

private:
    void log(const std::string& what) {
        // Times count from the start of the manual clock's own scale, so expected values can be
        // written as plain milliseconds.
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now().time_since_epoch());
        lines.push_back(what + "@" + std::to_string(at.count()));
    }

    framework::ManualClock& clock_;
    Site site_;
    std::shared_ptr<web::Resolver> resolver_;
    std::string url_ = "about:blank";
    bool made_ = false;
    std::map<std::string, int> counts_;
};

// An error gets a leading "!", which no JSON text can start with, so a failure cannot pass for a
// value in a comparison.
std::string outcome(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : "!" + r.error().message;
}

// Gives an empty string for an error, for a value that is no object and for a missing or
// non-string "text", so a failed reading shows as a mismatch and not as a crash.
std::string text_of(const Result<json::Value>& r) {
    if (!r || !r->is_object()) return "";
    auto* text = r->as_object().find("text");
    return text && text->is_string() ? text->as_string() : "";
}

TEST(RenderedPage, ScrollsReadsAndReturnsTheReaderToBlank) {
    framework::ManualClock clock;
    ScriptedReader reader(clock, Site{});
    PageReaderLock lock;
    VirtualTime time(clock);
    auto read = time.run(commands::browser::read_rendered(reader, lock, "https://a.example/page", 100));
    EXPECT_EQ(text_of(read), std::string(300, 'x'));
    // A page shorter than its window: one scroll, one pause of 250 ms, then back to the top.
    const std::vector<std::string> want = {"reader", "go https://a.example/page", "scroll",
                                           "top",    R"(text {"maxChars":100})",  "go about:blank"};
    EXPECT_EQ(reader.steps(), want);
    // Settled at 1200 ms (500 + 2 × 350); the scroll's pause ends at 1450; settled again 1200 later.
    EXPECT_EQ(reader.lines[2], "scroll@1200");
    EXPECT_EQ(reader.lines[3], "top@1450");
    EXPECT_EQ(reader.lines[4], R"(text {"maxChars":100}@2650)");
}

// Scrolling ends once y is at or past max. With max 1440 and steps of 720, y is 720 and then 1440,
// so two scrolls are made. An answer without numbers also ends it, and the reading still succeeds.
TEST(RenderedPage, StopsScrollingAtTheEndOrAfterSixSeconds) {
    struct Case {
        std::string_view name;
        std::function<std::string(int)> scroll;
        int scrolls;
    };
    const Case cases[] = {
        {"the end of the page on the third scroll",
         [](int n) { return "{\"max\":1440,\"y\":" + std::to_string(720 * (n + 1)) + "}"; }, 2},
        {"y past max", [](int) { return std::string(R"({"max":100,"y":500})"); }, 1},
        {"no numbers at all", [](int) { return std::string(R"({"error":"x"})"); }, 1},
        // Each scroll costs its 250 ms pause; none starts once 6 s have passed since the page settled.
        {"an endless page",
         [](int n) {
             // The end stays one 720 step ahead of y, so only the time limit can stop this. Scroll
             // k starts (k - 1) × 250 ms after the first, which puts the 25th at exactly 6000 ms.
             return "{\"max\":" + std::to_string(720 * (n + 2)) + ",\"y\":" + std::to_string(720 * (n + 1)) +
                    "}";
         },
         25},
        {"a fractional end", [](int) { return std::string(R"({"max":719.5,"y":720})"); }, 1},
    };
    for (const auto& c : cases) {
        // Clock, reader and lock are new for each case, so counts and times start from zero.
        framework::ManualClock clock;
        Site site;
        site.scroll = c.scroll;
        ScriptedReader reader(clock, site);
        PageReaderLock lock;
        VirtualTime time(clock);
        auto read = time.run(commands::browser::read_rendered(reader, lock, "https://a.example/", 0));
        EXPECT_TRUE(read) << c.name << ": " << outcome(read);
        EXPECT_EQ(reader.count("scroll"), c.scrolls) << c.name;
    }
}

// The limit is 200 characters, counted as characters and not as bytes: 199 of "é" take 398 bytes
// and still count as short, while 196 letters and 4 emoji make exactly 200 and are read once.
TEST(RenderedPage, ReadsAShortPageASecondTime) {
    struct Case {
        std::string_view name;
        std::string first;
        int readings;
        bool second_later;
    };
    std::string e199;
    for (int i = 0; i < 199; ++i)
        e199 += "é";
    const Case cases[] = {
        {"199 characters", std::string(199, 'a'), 2, true},
        {"200 characters", std::string(200, 'a'), 1, false},
        {"199 two-byte characters (398 bytes)", e199, 2, true},
        {"200 characters of which some are emoji", std::string(196, 'a') + "🙂🙂🙂🙂", 1, false},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        Site site;
        std::string first = c.first;
        // The second answer is itself far below 200 characters, so a count of 2 also shows that a
        // short page is retried once and no more.
        site.text = [first](int n) { return Site::reading(n == 0 ? first : "second reading"); };
        ScriptedReader reader(clock, site);
        PageReaderLock lock;
        VirtualTime time(clock);
        auto read = time.run(commands::browser::read_rendered(reader, lock, "https://a.example/", 0));
        EXPECT_EQ(reader.count("text"), c.readings) << c.name;
        // When there are two readings the later one is the result, even though it is shorter than
        // the first.
        EXPECT_EQ(text_of(read), c.readings == 2 ? "second reading" : c.first) << c.name;
        if (c.second_later) {
            std::vector<std::string> texts;
            // Picks the times of the "text" steps out of the log; the pause between the two
            // readings must be 1500 ms of virtual time.
            for (const auto& line : reader.lines)
                if (line.starts_with("text")) texts.push_back(line.substr(line.rfind('@') + 1));
            ASSERT_EQ(texts.size(), 2u) << c.name;
            EXPECT_EQ(std::stoi(texts[1]) - std::stoi(texts[0]), 1500) << c.name;
        }
    }
}

// An address refused at the start leaves only "reader" in the log: the page was taken but nothing
// was loaded. A redirect is known only after loading, so that page is scrolled and read before its
// result is withheld, and the reader still goes back to blank.
TEST(RenderedPage, RefusesAddressesBeforeLoadingAndAfterRedirects) {
    struct Case {
        std::string_view name;
        std::string url;
        std::string error;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"a bare word", "example", "Not a web address: example", {"reader"}},
        {"text with spaces, as passed", " not a url ", "Not a web address:  not a url ", {"reader"}},
        {"this computer",
         "http://127.0.0.1:8080/",
         "Blocked: 127.0.0.1 points to this computer or a private network",
         {"reader"}},
        {"a file",
         "file:///etc/passwd",
         "Blocked: only web addresses (http/https) can be opened",
         {"reader"}},
        {"a redirect to a private address",
         "https://a.example/away",
         "Blocked: 10.0.0.5 points to this computer or a private network",
         {"reader", "go https://a.example/away", "scroll", "top", R"(text {"maxChars":0})",
          "go about:blank"}},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        Site site;
        // Set for each case, but only the last one asks for this address. The text answer goes on
        // naming a.example, so the refusal has to come from the address the page really ended on.
        site.redirects["https://a.example/away"] = "http://10.0.0.5/";
        ScriptedReader reader(clock, site);
        PageReaderLock lock;
        VirtualTime time(clock);
        auto read = time.run(commands::browser::read_rendered(reader, lock, c.url, 0));
        EXPECT_EQ(outcome(read), "!" + c.error) << c.name;
        EXPECT_EQ(reader.steps(), c.steps) << c.name;
    }
}

// The stop takes no reader as argument and reaches both readings. The running one leaves its
// scroll loop, goes to the top, reads once and returns to blank before it reports "stopped"; the
// waiting one does nothing at all.
TEST(RenderedPage, AStopEndsTheRunningReadingAndTheWaitingOneLoadsNothing) {
    framework::ManualClock clock;
    Site site;
    site.scroll = [](int n) { return "{\"max\":100000,\"y\":" + std::to_string(720 * (n + 1)) + "}"; };
    // The first reading is scrolling when the stop comes; its text is short, and is read only once.
    site.before = [](const std::string& op, int n) {
        // n counts from 0, so the stop falls in the third scroll; the expected steps hold three
        // scrolls and no fourth.
        if (op == "scroll" && n == 2) commands::browser::rendered_page_stop();
    };
    // At 5 characters this text would normally be read a second time, so the single "text" step
    // shows that a stop also cancels the retry.
    site.text = [](int) { return Site::reading("short"); };
    ScriptedReader first(clock, site);
    ScriptedReader second(clock, Site{});
    PageReaderLock lock;
    VirtualTime time(clock);
    auto a = time.spawn(commands::browser::read_rendered(first, lock, "https://a.example/1", 0));
    // Lets the first reading run until it has to wait, so it holds the lock before the second is
    // started and the second has to queue.
    time.run_ready();
    auto b = time.spawn(commands::browser::read_rendered(second, lock, "https://a.example/2", 0));
    time.run_until([&] { return a->has_value() && b->has_value(); });
    EXPECT_EQ(outcome(**a), "!stopped");
    const std::vector<std::string> steps = {
        "reader", "go https://a.example/1", "scroll",        "scroll", "scroll",
        "top",    R"(text {"maxChars":0})", "go about:blank"};
    EXPECT_EQ(first.steps(), steps);
    EXPECT_EQ(outcome(**b), "!stopped");
    EXPECT_TRUE(second.lines.empty());
    // A stop with nothing running only counts: the next reading runs to its end.
    auto later = time.run(commands::browser::read_rendered(second, lock, "https://a.example/3", 0));
    EXPECT_TRUE(later) << outcome(later);
}

// A second try needs an empty list and no block, where a missing "blocked" counts as false. An
// agent error is not retried and comes back as the value, not as a failed result.
TEST(SearchEnginePage, ReadsTheResultsOnceMoreOnlyWhenThereAreNoneAndNothingBlocks) {
    struct Case {
        std::string_view name;
        std::string first;
        int readings;
    };
    const Case cases[] = {
        {"results",
         R"({"blocked":false,"results":[{"snippet":"","title":"A result here","url":"https://b.example/"}]})",
         1},
        {"none", R"({"blocked":false,"results":[]})", 2},
        {"none, blocked", R"({"blocked":true,"results":[]})", 1},
        {"none, blocked missing", R"({"results":[]})", 2},
        {"an agent error", R"({"error":"x"})", 1},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        Site site;
        std::string first = c.first;
        // The second answer is empty as well, so a count of 2 shows that there is no third try.
        site.serp = [first](int n) {
            return n == 0 ? first : std::string(R"({"blocked":false,"results":[]})");
        };
        ScriptedReader reader(clock, site);
        PageReaderLock lock;
        VirtualTime time(clock);
        auto read = time.run(commands::browser::read_results(reader, lock, "https://a.example/?q=x"));
        EXPECT_EQ(reader.count("serp"), c.readings) << c.name;
        // The expected text is parsed and written again, so the comparison does not hang on
        // spacing or key order in the case table.
        EXPECT_EQ(outcome(read), c.readings == 2 ? R"({"blocked":false,"results":[]})"
                                                 : json::to_text(*json::parse(c.first)))
            << c.name;
        // The reader stays on the results.
        EXPECT_NE(reader.steps().back(), "go about:blank") << c.name;
    }
}

// The stop comes with the first signature, while the page is still settling. No "serp" step
// follows, and the reader is sent to blank, unlike after a results reading that ran to its end.
TEST(SearchEnginePage, AStopDuringTheLoadSendsTheReaderToBlank) {
    framework::ManualClock clock;
    Site site;
    site.before = [](const std::string& op, int n) {
        if (op == "sig" && n == 0) commands::browser::rendered_page_stop();
    };
    ScriptedReader reader(clock, site);
    PageReaderLock lock;
    VirtualTime time(clock);
    auto read = time.run(commands::browser::read_results(reader, lock, "https://a.example/?q=x"));
    EXPECT_EQ(outcome(read), "!stopped");
    const std::vector<std::string> steps = {"reader", "go https://a.example/?q=x", "go about:blank"};
    EXPECT_EQ(reader.steps(), steps);
}

}  // namespace
}  // namespace velmoran::testing
