// The phone bridge on the headless app against the account website fake over TLS, with a manual clock:
// nothing sent before the frontend enables it, the signed-out pause and the back-off, the requests and
// cancels as the frontend hears them, answer lines in batches, the reply's retries and give-ups, a
// request id that comes again, and the exit's stop of a held poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "bridge/bridge.h"
#include "framework/clock.h"
#include "keychain/keychain.h"
#include "lib/shutdown.h"
#include "support/account_site.h"
#include "support/test_app.h"

namespace velmoran::bridge {
namespace {

using namespace std::chrono_literals;
using framework::CapturedEvent;

constexpr std::string_view kPoll = "relay-next";
constexpr std::string_view kReply = "relay-reply";
constexpr std::string_view kEmptyWork = R"({"requests":[],"cancelled":[]})";

class PhoneBridge : public ::testing::Test {
protected:
    PhoneBridge() : clock_(std::make_shared<framework::ManualClock>()), app_(options(clock_)) {}

    static testing::TestApp::Options options(std::shared_ptr<framework::ManualClock> clock) {
        testing::TestApp::Options o;
        o.clock = std::move(clock);
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(keychain::delete_secret(service(), account::kDeviceTokenEntry));
        site_ = testing::AccountSite::start();
        app_.app().manage(std::make_shared<account::Website>(site_->website(service())));
    }
    void TearDown() override {
        // The exit's step, so no poll outlives the fake.
        for (auto& step : lib::stop_steps(app_.app()))
            if (step.name == "phone bridge") step.run();
    }

    std::string service() { return app_.app().paths().app_id; }
    void sign_in() {
        site_->add_token("dt_1");
        ASSERT_TRUE(keychain::write_secret(service(), account::kDeviceTokenEntry, "dt_1"));
    }
    void enable(bool on = true) {
        ASSERT_EQ(app_.invoke("bridge_enable", on ? R"({"on":true})" : R"({"on":false})"), "null");
    }
    // The pause the bridge sleeps now (the one sleeper on the clock).
    std::chrono::milliseconds pause() {
        if (!clock_->wait_for_sleepers(1, testing::kWaitLimit)) return -1ms;
        return clock_->next_wake().value_or(-1ms);
    }
    // Sleeps out the pause that the bridge sleeps now.
    void wake() {
        const auto span = pause();
        ASSERT_GE(span.count(), 0);
        clock_->advance(span);
    }
    std::vector<testing::RecordedRequest> requests_of(std::string_view path) {
        std::vector<testing::RecordedRequest> out;
        for (auto& request : site_->requests())
            if (request.target == path) out.push_back(std::move(request));
        return out;
    }
    std::vector<std::string> posts() {
        std::vector<std::string> bodies;
        for (const auto& post : requests_of("/api/relay/reply"))
            bodies.push_back(post.body);
        return bodies;
    }
    void send(std::string_view id, std::string_view line) {
        ASSERT_EQ(app_.invoke("bridge_send", R"({"id":")" + std::string(id) + R"(","line":")" + std::string(line) + R"("})"),
                  "null");
    }
    void end(std::string_view id) {
        ASSERT_EQ(app_.invoke("bridge_end", R"({"id":")" + std::string(id) + R"("})"), "null");
    }
    // A poll answer that carries one request with a null body.
    void arrive(std::string_view id) {
        site_->relay_work(R"({"requests":[{"id":")" + std::string(id) + R"(","body":null}],"cancelled":[]})");
    }
    std::vector<std::string> cancels() {
        std::vector<std::string> ids;
        for (const auto& event : app_.capture().events())
            if (event.name == "bridge-cancel") ids.push_back(event.payload);
        return ids;
    }
    Bridge& bridge() { return *app_.app().state<Bridge>(); }

    std::shared_ptr<framework::ManualClock> clock_;
    testing::TestApp app_;
    std::unique_ptr<testing::AccountSite> site_;
};

TEST_F(PhoneBridge, SendsNothingUntilEnabledAndNothingWhileSignedOut) {
    sign_in();
    // The loop runs from start-up, but only waits.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(site_->requests().empty());
    EXPECT_EQ(clock_->sleepers(), 0u);

    ASSERT_TRUE(keychain::delete_secret(service(), account::kDeviceTokenEntry));
    enable();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(pause(), 15s) << round;
        clock_->advance(15s);
    }
    // Asleep again after the third look, so the token below is seen by the next look, not this one.
    ASSERT_EQ(pause(), 15s);
    EXPECT_TRUE(site_->requests().empty());
    // Signed in again: the next look polls.
    ASSERT_TRUE(keychain::write_secret(service(), account::kDeviceTokenEntry, "dt_1"));
    wake();
    site_->wait_count(kPoll, 1);
    const auto polls = requests_of("/api/relay/next");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer dt_1");
}

TEST_F(PhoneBridge, FailedPollsBackOffAndAGoodOneStartsOver) {
    sign_in();
    // No answer, a server error, no HTTP at all, a body that is no JSON, a Work without `cancelled`,
    // and once more a server error: the delay doubles up to its cap.
    site_->script(kPoll, R"([{"drop":true},{"status":500},{"garbage":true},{"status":200,"body":"not json"},
        {"status":200,"body":"{\"requests\":[]}"},{"status":503},
        {"status":200,"body":"{\"requests\":[],\"cancelled\":[]}"},
        {"status":500},{"status":401},{"status":502}])");
    enable();
    for (auto expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
        EXPECT_EQ(pause(), expected);
        wake();
    }
    // The good poll: the next is sent at once. A failure then sleeps 2 s; a 401 sleeps 15 s and leaves
    // the delay where it was, so the next failure sleeps 4 s.
    for (auto expected : {2s, 15s, 4s}) {
        EXPECT_EQ(pause(), expected);
        wake();
    }
    site_->wait_count(kPoll, 11);
    EXPECT_EQ(requests_of("/api/relay/next").size(), 11u);
}

TEST_F(PhoneBridge, HandsOutCancelsFirstThenRequestsWithTheirBodiesWrittenAnew) {
    sign_in();
    enable();
    site_->relay_work(R"({"cancelled":["r1","gone"],"requests":[{"id":"r1","body":{"b":1,"a":[1, 2]}},
        ["r2", "text"]]})");
    const auto events = app_.wait_events(4);
    const std::vector<CapturedEvent> expected{
        {"bridge-cancel", R"("r1")"},
        {"bridge-cancel", R"("gone")"},
        {"bridge-request", R"({"body":{"a":[1,2],"b":1},"id":"r1"})"},
        {"bridge-request", R"({"body":"text","id":"r2"})"},
    };
    EXPECT_EQ(events, expected);
    // The next poll goes at once.
    site_->wait_count(kPoll, 2);
    EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(PhoneBridge, AWorkWithOneBadRequestDeliversNoneAndBacksOff) {
    sign_in();
    enable();
    site_->relay_work(R"({"requests":[{"id":"a","body":1},{"id":2,"body":1}],"cancelled":[]})");
    EXPECT_EQ(pause(), 2s);
    EXPECT_TRUE(app_.capture().events().empty());
    EXPECT_EQ(bridge().open_requests(), 0u);
}

TEST_F(PhoneBridge, TurningItOffHoldsTheLoopAfterThePollInFlight) {
    sign_in();
    enable();
    site_->wait_count(kPoll, 1);
    enable(false);
    arrive("r1");
    ASSERT_EQ(app_.wait_events(1).front().name, "bridge-request");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests_of("/api/relay/next").size(), 1u);
    // A write that keeps the value still wakes the loop, which looks and keeps waiting.
    enable(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requests_of("/api/relay/next").size(), 1u);
    enable();
    site_->wait_count(kPoll, 2);
}

TEST_F(PhoneBridge, LinesWithinTheWindowGoInOnePostAndTheEndPostsDone) {
    sign_in();
    enable();
    arrive("r1");
    app_.wait_events(1);
    send("r1", "a");
    // The reply task holds its batch open for the window; lines sent meanwhile join it.
    EXPECT_EQ(pause(), kBatchWindow);
    send("r1", "b");
    send("r1", "c");
    clock_->advance(kBatchWindow);
    site_->wait_count(kReply, 1);
    end("r1");
    site_->wait_count(kReply, 2);
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"done":false,"id":"r1","lines":["a","b","c"]})",
                                                 R"({"done":true,"id":"r1","lines":[]})"}));
    const auto post = requests_of("/api/relay/reply").front();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Authorization"), "Bearer dt_1");
    EXPECT_EQ(post.header("Content-Type"), "application/json");

    // A request ended before any line: one post, done, and nothing after it.
    arrive("r2");
    app_.wait_events(2);
    end("r2");
    site_->wait_count(kReply, 3);
    send("r2", "late");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(posts().back(), R"({"done":true,"id":"r2","lines":[]})");
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_TRUE(cancels().empty());
}

TEST_F(PhoneBridge, AClientErrorGivesUpAtOnceAndServerErrorsAreTriedFourTimes) {
    sign_in();
    site_->script(kReply, R"([{"status":404},{"status":503},{"status":503},{"status":503},{"status":503}])");
    enable();
    arrive("r1");
    app_.wait_events(1);
    end("r1");
    site_->wait_count(kReply, 1);
    ASSERT_EQ(app_.wait_events(2).back(), (CapturedEvent{"bridge-cancel", R"("r1")"}));
    EXPECT_EQ(clock_->sleepers(), 0u);

    arrive("r2");
    app_.wait_events(3);
    send("r2", "x");
    wake();  // the batch window
    for (int tried = 1; tried < kReplyTries; ++tried) {
        site_->wait_count(kReply, 1 + tried);
        EXPECT_EQ(pause(), std::chrono::seconds(tried));
        wake();
    }
    site_->wait_count(kReply, 5);
    const auto events = app_.wait_events(4);
    EXPECT_EQ(events.back(), (CapturedEvent{"bridge-cancel", R"("r2")"}));
    // Given up: the entry is gone, so later lines go nowhere.
    EXPECT_EQ(bridge().open_requests(), 0u);
    send("r2", "dropped");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_EQ(posts().size(), 5u);
    EXPECT_EQ(cancels().size(), 2u);
}

TEST_F(PhoneBridge, ACancelledAnswerIsAnnouncedOnceAndTheTaskKeepsRelaying) {
    sign_in();
    site_->script(kReply, R"([{"status":200,"body":"{\"cancelled\":true}"},{"status":200,"body":"{\"cancelled\":true}"},
        {"status":200,"body":"not a reply"}])");
    enable();
    arrive("r1");
    app_.wait_events(1);
    send("r1", "a");
    wake();
    site_->wait_count(kReply, 1);
    send("r1", "b");
    wake();
    site_->wait_count(kReply, 2);
    end("r1");
    site_->wait_count(kReply, 3);
    EXPECT_EQ(posts().back(), R"({"done":true,"id":"r1","lines":[]})");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancels(), (std::vector<std::string>{R"("r1")"}));
    EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(PhoneBridge, ARepeatedIdClosesTheFirstAnswerAndItsGivingUpLeavesTheNewOneAlone) {
    sign_in();
    // The first task's last post is refused: it gives up, after the id has passed to the newer request.
    site_->script(kReply, R"([{"status":404}])");
    enable();
    arrive("r1");
    app_.wait_events(1);
    arrive("r1");
    site_->wait_count(kReply, 1);
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"done":true,"id":"r1","lines":[]})"}));
    send("r1", "new");
    wake();
    site_->wait_count(kReply, 2);
    end("r1");
    site_->wait_count(kReply, 3);
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"done":true,"id":"r1","lines":[]})",
                                                 R"({"done":false,"id":"r1","lines":["new"]})",
                                                 R"({"done":true,"id":"r1","lines":[]})"}));
    std::vector<std::string> names;
    for (const auto& event : app_.capture().events())
        names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"bridge-request", "bridge-request"}));
}

TEST_F(PhoneBridge, RequestsAnsweredSideBySideEachGetTheirPosts) {
    sign_in();
    enable();
    // One in a poll of its own, two in the next.
    site_->relay_work(R"({"requests":[{"id":"a","body":1}],"cancelled":[]})");
    site_->relay_work(R"({"requests":[{"id":"b","body":2},{"id":"c","body":3}],"cancelled":[]})");
    app_.wait_events(3);
    end("b");
    end("c");
    end("a");
    site_->wait_count(kReply, 3);
    auto sent = posts();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"done":true,"id":"a","lines":[]})", R"({"done":true,"id":"b","lines":[]})",
                                              R"({"done":true,"id":"c","lines":[]})"}));
}

TEST_F(PhoneBridge, TheExitStepEndsAHeldPollAtOnce) {
    sign_in();
    enable();
    site_->wait_count(kPoll, 1);
    auto steps = lib::stop_steps(app_.app());
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].name, "sign-in");
    EXPECT_EQ(steps[1].name, "phone bridge");
    EXPECT_TRUE(lib::run_stop_steps(std::span(&steps[1], 1)).empty());
    // The fake sees the client leave; a second step changes nothing.
    for (int i = 0; i < 100 && site_->left().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(site_->left().size(), 1u);
    enable();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(requests_of("/api/relay/next").size(), 1u);
}

}  // namespace
}  // namespace velmoran::bridge
