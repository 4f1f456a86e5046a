// The feedback commands on the headless app: the pending crash text as the frontend reads and drops
// it, the log tail, the frontend's errors in the log, and reports sent to a scripted fake of the
// account website on loopback HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/account.h"
#include "commands/feedback.h"
#include "http/support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "open_watch.h"
#include "runtime/probe.h"
#include "support/peer.h"
#include "support/test_app.h"
#include "updates/report.h"

namespace velmoran::feedback {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRoute = "/api/feedback";

// The answer is pasted in as it stands, so it must already be JSON text, as answer() makes it. The
// doubled braces are fmt's way to write one literal brace.
std::string one_answer(const std::string& answer) {
    return fmt::format(R"({{"routes":[{{"method":"POST","path":"{}","answers":[{}]}}]}})", kRoute, answer);
}

// The body travels as a JSON string inside the script, so a JSON body such as {"ok":true} has its
// quotes escaped by the writer and reaches the client unescaped. Headers are an array of name and
// value pairs.
std::string answer(int status, std::string_view body, std::string_view type = "application/json") {
    return json::to_text(json::Value(json::Object{
        {"status", status},
        {"body", body},
        {"headers", json::Array{json::Value(json::Array{json::Value("Content-Type"), json::Value(type)})}}}));
}

class Feedback : public ::testing::Test {
protected:
    // The token lives in the keychain, not in the fixture, so it is removed before and after each
    // case; otherwise one case's sign-in would leak into the next. The assertion needs the
    // deletion of a missing entry to count as success.
    void SetUp() override { ASSERT_TRUE(keychain::delete_secret(service(), account::kDeviceTokenEntry)); }
    void TearDown() override { (void)keychain::delete_secret(service(), account::kDeviceTokenEntry); }

    std::string service() { return app_.app().paths().app_id; }
    const FeedbackFiles& files() { return *app_.app().state<FeedbackFiles>(); }

    // The app sends to `origin`; with `token` it is signed in.
    void use_website(const std::string& origin, std::optional<std::string> token = "dt_feedback") {
        // The app keeps the one Website it was given; later cases move it to another fake.
        if (!site_) {
            // The fixture and the app share this one object, so a later change of origin through
            // site_ redirects the running app. A second manage() of the same type would be
            // refused, hence the check for null.
            site_ = std::make_shared<account::Website>(account::Website{origin, service(), {}, {}});
            ASSERT_TRUE(app_.app().manage(site_));
        }
        site_->origin = origin;
        // Without a token the keychain is left as it is, not cleared. A signed-out case must
        // therefore not sign in earlier in the same test.
        if (token) {
            ASSERT_TRUE(account::save_device_token(*site_, *token));
        }
    }
    void use_peer(const std::string& script, std::optional<std::string> token = "dt_feedback") {
        peer_ = testing::Peer::start(script);
        std::string url = peer_->url("/");
        // The origin must not end in a slash, because kRoute brings its own.
        url.pop_back();
        use_website(url, std::move(token));
    }
    // The report is inserted as raw JSON rather than built from a Report, so a case can leave a
    // field out, repeat a key or send the array form.
    std::string send(std::string_view report) {
        return app_.invoke("feedback_send", fmt::format(R"({{"report":{}}})", report));
    }

    // Members are destroyed in reverse order: the fake website goes first and the app last.
    // TearDown still needs the app for the service name.
    testing::TestApp app_;
    std::shared_ptr<account::Website> site_;
    std::unique_ptr<testing::Peer> peer_;
};

// Blankness decides between null and the text, but trimming is not applied to what is returned: "
// word " keeps both spaces. Unicode spaces such as U+3000 count as blank, and a file that isn't
// valid UTF-8 is answered like a missing one.
TEST_F(Feedback, PendingCrashIsTheFileAsWrittenUnlessBlank) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string answer;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "null"},
        {"empty", "", "null"},
        {"white space only", "   \n", "null"},
        {"Unicode white space only", "\u3000\u2003\n", "null"},
        {"not UTF-8", "crash \xFF\n", "null"},
        {"kept untrimmed", " word ", R"(" word ")"},
        {"a crash text", "Velmoran/0.3.0 linux\nthread: main\n", R"("Velmoran/0.3.0 linux\nthread: main\n")"},
    };
    for (const auto& c : cases) {
        fs::remove(files().pending_crash);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the command reads them. Binary mode keeps them as given.
        if (c.file) std::ofstream(files().pending_crash, std::ios::binary) << *c.file;
        EXPECT_EQ(app_.invoke("feedback_pending_crash"), c.answer) << c.name;
    }
}

// The two files belong to different runs: pending_crash is what the frontend is offered,
// last_crash is written for the current run and has to survive the command.
TEST_F(Feedback, ForgettingDeletesThePendingCrashOnly) {
    std::ofstream(files().pending_crash) << "crash";
    std::ofstream(files().last_crash) << "this run";
    EXPECT_EQ(app_.invoke("feedback_forget_crash"), "null");
    EXPECT_FALSE(fs::exists(files().pending_crash));
    EXPECT_TRUE(fs::exists(files().last_crash));
    EXPECT_EQ(app_.invoke("feedback_pending_crash"), "null");
    EXPECT_EQ(app_.invoke("feedback_forget_crash"), "null") << "a missing file is no failure";
}

TEST_F(Feedback, FrontendErrorsAreCutOnACharacterAndReachTheTail) {
    // 1,999 bytes, then "é" across byte 2,000, then more: the cut keeps the 1,999.
    std::string message(1'999, 'm');
    // The two bytes of "é" take positions 2,000 and 2,001, so a plain cut at 2,000 bytes would
    // keep half a character. The filler then adds 499 bytes to reach 2,500.
    message += "\xC3\xA9";
    message += std::string(2'500 - message.size(), 'z');
    ASSERT_EQ(message.size(), 2'500u);
    const json::Value payload(json::Object{{"message", message}});
    EXPECT_EQ(app_.invoke("feedback_log_error", json::to_text(payload)), "null");

    auto tail = json::parse(app_.invoke("feedback_logs"));
    ASSERT_TRUE(tail && tail->is_string());
    // The newline directly after the last 'm' proves that neither a part of "é" nor the filler was
    // logged.
    const std::string expected = "[velmoran_lib::feedback][ERROR] ui: " + std::string(1'999, 'm') + "\n";
    EXPECT_NE(tail->as_string().find(expected), std::string::npos) << tail->as_string().substr(0, 200);
    EXPECT_EQ(tail->as_string().find("\xC3\xA9"), std::string::npos);
    // A call without the message is refused. Here rfind(prefix, 0) == 0 tests that the text starts
    // with the prefix.
    EXPECT_EQ(app_.invoke("feedback_log_error", "{}").rfind("rejected: ", 0), 0u);
}

TEST_F(Feedback, TheReportArrivesByteForByte) {
    use_peer(one_answer(answer(204, "")));
    // A marker in the log, so the tail the report carries is known to be this run's.
    EXPECT_EQ(app_.invoke("feedback_log_error", R"({"message":"before the report"})"), "null");
    EXPECT_EQ(send(R"({"text":"  it broke \n","images":["data:image/jpeg;base64,/9j/"],"model":"gemma",)"
                   R"("includeLogs":true,"crash":"Velmoran/0.3.0 linux\n"})"),
              "null");

    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kRoute);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer dt_feedback");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Velmoran/0.3.0");

    auto sent = json::parse(requests[0].body);
    ASSERT_TRUE(sent && sent->is_object()) << requests[0].body;
    const json::Value* logs = sent->as_object().find("logs");
    ASSERT_TRUE(logs && logs->is_string());
    EXPECT_NE(logs->as_string().find("ui: before the report\n"), std::string::npos);
    EXPECT_LE(logs->as_string().size(), kLogTailBytes);

    // The expected body can't be a literal, since the hardware and system name depend on the
    // machine and the log tail on the run. The facts are gathered again here, the logs are taken
    // from the request itself, and the whole body is compared as text.
    const probe::CpuBrand cpu = probe::cpu_brand();
    const ReportFacts facts{account::os_name(), hardware_line(cpu.brand, cpu.total_memory_bytes),
                            logs->as_string()};
    const Report report{"  it broke \n", {"data:image/jpeg;base64,/9j/"}, "gemma", true, "Velmoran/0.3.0 linux\n"};
    EXPECT_EQ(requests[0].body, report_body(report, facts));
}

TEST_F(Feedback, WithoutLogsNoLogFileIsOpened) {
    use_peer(one_answer(answer(200, R"({"ok":true})")));
    // The watch starts after the app is running and right before the report is sent, so files the
    // app opened at startup don't count.
    OpenWatch watch(app_.app().paths().log_dir);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(send(R"({"text":"a","images":[],"includeLogs":false})"), "null");
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});

    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = json::parse(requests[0].body);
    ASSERT_TRUE(sent && sent->is_object());
    // Absent values are sent as explicit nulls; a key left out would fail the ASSERT_TRUE before
    // the null check.
    for (const char* key : {"logs", "model", "crash"}) {
        const json::Value* value = sent->as_object().find(key);
        ASSERT_TRUE(value) << key;
        EXPECT_TRUE(value->is_null()) << key;
    }
}

// The 2xx answers succeed whatever their body holds, even plain text. For the others a string
// "message" is passed on unchanged, even when empty; a number, an array or HTML falls back to the
// fixed sentence with the status.
TEST_F(Feedback, TheWebsitesAnswersBecomeTheCommandsOutcome) {
    struct Case {
        std::string answer;
        std::string outcome;
    };
    const Case cases[] = {
        {answer(204, ""), "null"},
        {answer(201, "not even JSON", "text/plain"), "null"},
        {answer(400, R"({"message":"The text is too long."})"), "rejected: The text is too long."},
        {answer(400, R"({"message":""})"), "rejected: "},
        {answer(400, R"({"message":5})"), "rejected: The report wasn't sent (400)."},
        {answer(401, R"(["message"])"), "rejected: The report wasn't sent (401)."},
        {answer(502, "<html><body>Bad gateway</body></html>", "text/html"), "rejected: The report wasn't sent (502)."},
        {answer(503, ""), "rejected: The report wasn't sent (503)."},
    };
    for (const auto& c : cases) {
        // Each case gets a new fake, so its request count starts at zero. A count of 1 shows that
        // a 502 or 503 isn't followed by a second attempt.
        use_peer(one_answer(c.answer));
        EXPECT_EQ(send(R"({"text":"a","images":[],"includeLogs":false})"), c.outcome) << c.answer;
        EXPECT_EQ(peer_->requests().size(), 1u) << c.answer;
    }
}

TEST_F(Feedback, NotSignedInSendsNothing) {
    use_peer(one_answer(answer(204, "")), std::nullopt);
    EXPECT_EQ(send(R"({"text":"a","images":[],"includeLogs":false})"), "rejected: Not signed in.");
    // The refusal comes before any request: the fake is running and reachable, yet it sees
    // nothing.
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(Feedback, NoAnswerIsTheNetworkSentence) {
    constexpr std::string_view kPrefix = "Couldn't reach Velmoran: ";
    const Report report{"a", {}, std::nullopt, false, std::nullopt};

    use_peer(one_answer(R"({"stall_before_head":true})"));
    // send_report is called directly because it takes the timeout; 300 ms keeps the stalled case
    // short. The error has no "rejected: " prefix here, unlike the one from send() below.
    auto stalled = testing::run(commands::feedback::send_report(app_.app(), files(), report, 300ms));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message.rfind(kPrefix, 0), 0u) << stalled.error().message;
    // The request did arrive, so this failure is a missing answer and not a failed connection.
    EXPECT_EQ(peer_->requests().size(), 1u);

    use_website(fmt::format("http://127.0.0.1:{}", testing::refused_port()));
    const std::string refused = send(R"({"text":"a","images":[],"includeLogs":false})");
    EXPECT_EQ(refused.rfind("rejected: " + std::string(kPrefix), 0), 0u) << refused;
}

// Refusals must name the argument and the cause. The command path is more lenient than
// json::from_text<Report>, which refuses a repeated key.
TEST_F(Feedback, AReportIsReadAsTheRecordSays) {
    use_peer(one_answer(answer(204, "")));
    const std::string missing = send(R"({"text":"a","includeLogs":false})");
    EXPECT_NE(missing.find("missing field `images`"), std::string::npos) << missing;
    EXPECT_NE(missing.find("report"), std::string::npos) << missing;
    EXPECT_NE(send(R"(["a",[],null,false])").find("invalid length 4"), std::string::npos);
    // The array form in declaration order; a key given twice keeps its last value, as every argument.
    EXPECT_EQ(send(R"(["first",[],"m",false,null])"), "null");
    EXPECT_EQ(send(R"({"text":"x","text":"second","images":[],"includeLogs":false})"), "null");
    const auto requests = peer_->requests();
    // The two malformed reports were refused before sending, so the requests are the two accepted
    // ones, in order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("model":"m","os")"), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[0].body.find(R"("text":"first")"), std::string::npos);
    EXPECT_NE(requests[1].body.find(R"("text":"second")"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::feedback
