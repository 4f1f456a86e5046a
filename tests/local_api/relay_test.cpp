// Relayed requests with the test acting as the frontend: it reads "local-api-request", answers with
// local_api_send and local_api_end, and watches "local-api-cancel".
#include <gtest/gtest.h>

#include <thread>

#include "json/reader.h"
#include "local_api/fixture.h"

namespace velmoran::testing {
namespace {

// The client's request goes out on its own connection; the test answers it as the frontend.
struct Pending {
    // Held by reference, so a Pending has to be declared after its ApiApp and go before it.
    ApiApp& api;
    RawConnection connection;
    std::string id;

    Pending(ApiApp& a, std::size_t nth, std::string_view method = "POST",
            std::string_view path = "/v1/chat/completions", std::string_view body = R"({"model":"m"})")
        : api(a), connection(a.port) {
        // A GET is sent without a body whatever the caller passed, so the default body is meant
        // for the other methods.
        connection.send(request_text(method, path, api.port, {api.bearer()}, method == "GET" ? "" : body));
        // Waits until the request was relayed, so once the constructor is done the test can answer
        // or close knowing that the frontend has been asked. `nth` counts over the whole life of
        // the app.
        id = api.request_id(nth);
    }
};

std::string cancel_of(const std::string& id) {
    // The event's payload is the id as a JSON string. Ids are hex digits, so quotes around them
    // are enough and nothing needs escaping.
    return "\"" + id + "\"";
}

TEST(LocalApiRelay, TheRequestEventCarriesBodyIdAndKind) {
    ApiApp api;
    api.start(false);
    Pending chat(api, 1);
    EXPECT_EQ(api.request_payload(1), R"({"body":{"model":"m"},"id":")" + chat.id + R"(","kind":"chat"})");
    EXPECT_EQ(chat.id.size(), 24u);
    EXPECT_EQ(chat.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    api.send(chat.id, R"({"json":{"ok":1}})");
    chat.connection.read_answer();
    // A GET route relays null whatever body comes with it; the query is not part of the path.
    RawConnection models(api.port);
    // Written by hand because Pending would drop the body of a GET, and the point here is that a
    // body was sent and null is relayed all the same.
    models.send(request_text("GET", "/v1/models?x=1", api.port, {api.bearer()}, R"({"a":1})"));
    const std::string id = api.request_id(2);
    EXPECT_EQ(api.request_payload(2), R"({"body":null,"id":")" + id + R"(","kind":"models"})");
    api.send(id, R"({"json":[]})");
    models.read_answer();
}

TEST(LocalApiRelay, FirstLinesGiveTheirAnswers) {
    // `cancelled` tells whether the frontend is told to stop. Lines that were understood, errors
    // included, end the request without a cancel; a line that wasn't understood leaves the
    // frontend believing it is still answering, so it is told.
    struct Case {
        std::string_view name;
        std::string_view path;
        std::string_view line;
        int status;
        std::string_view body;
        bool cancelled;
    };
    // Error statuses that can't be sent as a final answer, 1000 and the informational 101, become
    // 500 but keep their message and code. In the last case the JSON escapes decode to a real line
    // break, which would start a header of its own, so the whole head is refused.
    const Case cases[] = {
        {"json", "/v1/chat/completions", R"({"json":{"data":[]}})", 200, R"({"data":[]})", false},
        {"json null", "/v1/chat/completions", R"({"json":null})", 200, "null", false},
        {"json keys sorted", "/v1/chat/completions", R"({"json":{"b":1,"a":2}})", 200, R"({"a":2,"b":1})",
         false},
        {"error without code", "/v1/chat/completions", R"({"error":{"status":429,"message":"Busy"}})", 429,
         R"({"error":{"code":null,"message":"Busy","type":"rate_limit_error"}})", false},
        {"error in the messages shape", "/v1/messages",
         R"({"error":{"status":409,"message":"Busy","code":"X"}})", 409,
         R"({"error":{"message":"Busy","type":"rate_limit_error"},"type":"error"})", false},
        {"error status out of range", "/v1/chat/completions",
         R"({"error":{"status":1000,"message":"Odd","code":"C"}})", 500,
         R"({"error":{"code":"C","message":"Odd","type":"api_error"}})", false},
        {"error status informational", "/v1/chat/completions", R"({"error":{"status":101,"message":"Odd"}})",
         500, R"({"error":{"code":null,"message":"Odd","type":"api_error"}})", false},
        {"a bare variant name", "/v1/chat/completions", R"("json")", 500,
         R"({"error":{"code":null,"message":"The app's answer wasn't understood.","type":"api_error"}})",
         true},
        {"an unknown variant", "/v1/chat/completions", R"({"reply":1})", 500,
         R"({"error":{"code":null,"message":"The app's answer wasn't understood.","type":"api_error"}})",
         true},
        {"a head whose type can't be a header", "/v1/chat/completions",
         R"({"head":{"status":200,"type":"text/plain\r\nX-Injected: 1"}})", 500,
         R"({"error":{"code":null,"message":"The app's answer wasn't understood.","type":"api_error"}})",
         true},
    };
    ApiApp api;
    api.start(false);
    std::size_t nth = 0;
    // One app serves every case, so both counters run on: the n-th cancelled case waits for n
    // cancels in total.
    std::size_t cancels = 0;
    for (const auto& c : cases) {
        Pending request(api, ++nth, "POST", c.path);
        api.send(request.id, c.line);
        auto answer = request.connection.read_answer();
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_FALSE(answer.header("X-Injected")) << c.name;
        if (c.cancelled) {
            // The cancel may come after the client has its answer, so it is waited for and not
            // just looked up.
            auto seen = api.wait_cancels(++cancels);
            ASSERT_EQ(seen.size(), cancels) << c.name;
            EXPECT_EQ(seen.back(), cancel_of(request.id)) << c.name;
        }
        // The request is already settled here, so this must change nothing; the count after the
        // loop would show an extra cancel.
        api.end(request.id);
    }
    EXPECT_EQ(api.cancels().size(), cancels);
}

TEST(LocalApiRelay, EndBeforeTheFirstLine) {
    ApiApp api;
    api.start(false);
    Pending request(api, 1);
    api.end(request.id);
    auto answer = request.connection.read_answer();
    // An end is no answer by itself: the client gets an error of the API's own, and a cancel still
    // goes out for the request.
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(
        answer.body,
        R"({"error":{"code":null,"message":"The app ended the request without an answer.","type":"api_error"}})");
    EXPECT_EQ(api.wait_cancels(1), std::vector{cancel_of(request.id)});
}

TEST(LocalApiRelay, StreamedLinesBecomeTheBodyUnchanged) {
    ApiApp api;
    api.start(false);
    Pending request(api, 1);
    api.send(request.id, R"({"head":{"status":201,"type":"text/event-stream"}})");
    // Only "a" and "b\n" reach the body. A null, an empty object, a bare string, a number and an
    // empty text add nothing, and none of them ends the stream or cancels it.
    for (std::string_view line : {R"({"data":"a"})", R"({"data":null})", R"({})", R"("x")", R"({"data":7})",
                                  R"({"data":"b\n"})", R"({"data":""})"})
        api.send(request.id, line);
    api.end(request.id);
    auto answer = request.connection.read_answer();
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, "ab\n");
    // Lines after the end, and for ids never relayed, change nothing.
    api.send(request.id, R"({"data":"late"})");
    api.send("000000000000000000000000", R"({"json":1})");
    api.end("nobody");
    // The count is taken after the late line, the unknown ids and the end, so it covers them too.
    EXPECT_TRUE(api.cancels().empty());
}

TEST(LocalApiRelay, EndRightAfterTheHeadGivesAnEmptyBodyWithoutCancel) {
    ApiApp api;
    api.start(false);
    Pending request(api, 1);
    api.send(request.id, R"({"head":{"status":200,"type":"application/x-ndjson"}})");
    api.end(request.id);
    auto answer = request.connection.read_answer();
    EXPECT_EQ(answer.status, 200);
    // After a head, an end is a proper finish even with no data: the body is empty but whole, and
    // nothing is cancelled. Without the head the same call gives a 500.
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(api.cancels().empty());
}

TEST(LocalApiRelay, NdjsonKeepsTheClientAwakeAndEventStreamsDoNot) {
    ApiOptions options;
    // Short enough for two silent spans to pass within the test.
    options.waits.keep_alive = std::chrono::milliseconds(40);
    ApiApp api(options);
    api.start(false);
    Pending ndjson(api, 1);
    Pending events(api, 2);
    api.send(ndjson.id, R"({"head":{"status":200,"type":"application/x-ndjson"}})");
    api.send(events.id, R"({"head":{"status":200,"type":"text/event-stream"}})");
    // Two bytes with no data sent mean two keep-alive newlines, so at least two spans of 40 ms
    // have gone by when this returns.
    auto quiet = ndjson.connection.read_until_body(2);
    EXPECT_EQ(quiet.body.substr(0, 2), "\n\n");
    // The event stream was silent for the same two spans and longer.
    api.send(events.id, R"({"data":"data: 1\n\n"})");
    api.end(events.id);
    // The comparison is exact, so a single newline put in during the silence would fail it.
    EXPECT_EQ(events.connection.read_answer().body, "data: 1\n\n");

    api.send(ndjson.id, R"({"data":"{\"n\":1}\n"})");
    api.end(ndjson.id);
    auto whole = ndjson.connection.read_answer();
    ASSERT_TRUE(whole.body.ends_with("{\"n\":1}\n"));
    // The last data, {"n":1} and its newline, is 8 bytes long; what comes before it must be
    // keep-alive newlines and nothing else. Their number depends on timing, so just the lower
    // bound of 2 is checked, the two seen earlier being still in the buffer.
    const std::string before = whole.body.substr(0, whole.body.size() - 8);
    EXPECT_GE(before.size(), 2u);
    EXPECT_EQ(before.find_first_not_of('\n'), std::string::npos) << before;
    EXPECT_TRUE(api.cancels().empty());
}

TEST(LocalApiRelay, NoFirstLineInTimeGives504) {
    ApiOptions options;
    // The test sends no line at all, so this wait runs out. The path is /v1/messages, hence the
    // error shape without a code.
    options.waits.first_line = std::chrono::milliseconds(50);
    ApiApp api(options);
    api.start(false);
    Pending request(api, 1, "POST", "/v1/messages", "{}");
    auto answer = request.connection.read_answer();
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(
        answer.body,
        R"({"error":{"message":"The app took too long to answer.","type":"api_error"},"type":"error"})");
    EXPECT_EQ(api.wait_cancels(1), std::vector{cancel_of(request.id)});
}

TEST(LocalApiRelay, StoppingEndsWaitingRequestsAndCutsStreams) {
    ApiApp api;
    api.start(false);
    Pending waiting(api, 1);
    Pending streaming(api, 2);
    api.send(streaming.id, R"({"head":{"status":200,"type":"text/plain"}})");
    api.send(streaming.id, R"({"data":"part"})");
    // Makes sure the head and the first data reached the client before the stop; otherwise this
    // request might be stopped while still waiting, like the other one.
    EXPECT_EQ(streaming.connection.read_until_body(4).body, "part");
    EXPECT_EQ(api.app().invoke("local_api_stop"), "null");

    auto stopped = waiting.connection.read_answer();
    // No status has been sent for this request, so it can still get a full error answer. The
    // streaming one already has its 200 and can just be cut short.
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.body,
              R"({"error":{"code":null,"message":"The local API stopped.","type":"api_error"}})");
    auto cut = streaming.connection.read_answer();
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body, "part");
    auto seen = api.wait_cancels(2);
    // Which of the two cancels comes first is not fixed, so both lists are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected{cancel_of(waiting.id), cancel_of(streaming.id)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST(LocalApiRelay, AClientThatLeavesIsNoticedWhileWaitingAndWhileStreaming) {
    ApiApp api;
    api.start(false);
    Pending waiting(api, 1);
    // The constructor returned after the request was relayed, so the client leaves while the API
    // waits for a first line.
    waiting.connection.close();
    EXPECT_EQ(api.wait_cancels(1), std::vector{cancel_of(waiting.id)});

    Pending streaming(api, 2);
    api.send(streaming.id, R"({"head":{"status":200,"type":"text/event-stream"}})");
    // Returns once the head is in, so that the close below falls into the streaming phase and not
    // into the wait before it.
    streaming.connection.read_until_body(0);
    streaming.connection.close();
    auto seen = api.wait_cancels(2);
    ASSERT_EQ(seen.size(), 2u);
    // The first request's cancel is still at index 0, as the list holds every cancel so far.
    EXPECT_EQ(seen[1], cancel_of(streaming.id));
    // Once gone, the request takes no more lines and causes no further cancel.
    api.send(streaming.id, R"({"data":"x"})");
    api.end(streaming.id);
    EXPECT_EQ(api.cancels().size(), 2u);
}

TEST(LocalApiRelay, TwoLinesBeforeTheRelayReadsKeepTheirOrder) {
    ApiApp api;
    api.start(false);
    Pending request(api, 1);
    // Four calls in a row without reading between them, so lines may pile up before the relay
    // takes the first. The head has to be handled before the data, and the end must not overtake
    // lines sent ahead of it: the body is "onetwo", neither swapped nor cut.
    api.send(request.id, R"({"head":{"status":200,"type":"text/plain"}})");
    api.send(request.id, R"({"data":"one"})");
    api.send(request.id, R"({"data":"two"})");
    api.end(request.id);
    EXPECT_EQ(request.connection.read_answer().body, "onetwo");
}

}  // namespace
}  // namespace velmoran::testing
