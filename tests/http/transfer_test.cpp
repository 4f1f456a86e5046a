/*
 * Runs the HTTP client against a local peer whose answers are scripted in JSON: by route, or by a
 * default for other requests. A test either fetches a whole response or opens a transfer and
 * drains its body with read_all, which reports the bytes and either an end or a failure. The
 * failure tells how far things got: its kind, whether the head had arrived, and whether it was a
 * timeout or a cancel. Tests of cancelling and of the total limit switch the read silence limit
 * off, so that it can't be what ended the transfer.
 */
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>
#include <thread>

#include "framework/clock.h"
#include "http/client.h"
#include "http/support.h"
#include "relay/cancel_registry.h"

namespace velmoran::testing {
namespace {

TEST_F(HttpTest, FetchesAWholeAnswerAndSendsTheRequestAsGiven) {
    auto peer = Peer::start(R"({"routes":[{"method":"POST","path":"/echo","answers":[
        {"status":201,"headers":[["Content-Type","text/plain; charset=utf-8"],["X-Seen","yes"]],"body":"made"}]}]})");
    http::Request request = get(peer->url("/echo?q=1"));
    request.method = "POST";
    request.body = R"({"a":1})";
    // The header with an empty value must still go out. libcurl takes a bare "Name:" as an order
    // to leave the header out, so an empty value needs its own form.
    request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    auto response = run(client()->fetch(request));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(response->head.header("x-seen"), "yes");
    EXPECT_EQ(response->head.url, peer->url("/echo?q=1"));
    EXPECT_EQ(response->text(), "made");

    auto seen = peer->requests();
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/echo?q=1");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_EQ(seen[0].header("user-agent"), "Velmoran (desktop assistant)");
    // libcurl can add an Expect header by itself to a request with a large body; none may reach
    // the peer here.
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpTest, StreamsTenThousandSmallChunksInOrder) {
    // Each chunk carries its own number, so any loss, repeat or reordering shows in the text.
    std::string expected;
    std::string chunks;
    for (int i = 0; i < 10000; ++i) {
        std::string piece = std::to_string(i) + ",";
        expected += piece;
        // The first piece gives {"data":"0,"} and later ones start with a comma, as in
        // ,{"data":"1,"}, which makes a valid JSON array. The expected text is 48890 bytes: 38890
        // digits and 10000 commas.
        chunks += (i ? "," : "") + std::string(R"({"data":")") + piece + R"("})";
    }
    auto peer = Peer::start(R"({"default":{"chunked":true,"chunks":[)" + chunks + "]}}");
    auto transfer = open_transfer(*client(), get(peer->url("/")));
    ASSERT_TRUE(transfer) << transfer.error().detail;
    auto body = read_all(**transfer);
    EXPECT_TRUE(body.ended) << (body.failure ? body.failure->detail : "");
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of two texts of
    // almost 49 KB.
    EXPECT_TRUE(body.bytes == expected) << body.bytes.size() << " bytes of " << expected.size();
}

TEST_F(HttpTest, CancelAloneEndsATransferThatStallsForEver) {
    auto peer =
        Peer::start(R"({"default":{"chunked":true,"chunks":[{"data":"first"}],"stall_after_bytes":5}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    auto transfer = open_transfer(*client(options), get(peer->url("/")));
    ASSERT_TRUE(transfer) << transfer.error().detail;
    // "first" is five bytes, just where the peer stalls. Taking it before the cancel proves that
    // the body was already flowing and that nothing more will come.
    auto first = (*transfer)->body().pop();
    ASSERT_EQ(first, ByteStreamItem(ByteChunk{"first"}));
    // The cancel comes from another thread while this one may be waiting in read_all. The join
    // stands before the ASSERT below, since a failed ASSERT returns at once and destroying a
    // thread that wasn't joined ends the program.
    std::thread canceller([&] { (*transfer)->cancel(); });
    auto body = read_all(**transfer);
    canceller.join();
    EXPECT_FALSE(body.ended);
    ASSERT_TRUE(body.failure);
    EXPECT_TRUE(body.failure->cancelled());
}

TEST_F(HttpTest, CancelEndsATransferStillWaitingForItsHead) {
    auto peer = Peer::start(R"({"default":{"stall_before_head":true}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    framework::SystemClock clock;
    CancelRegistry registry(clock);
    // The registration's signal is handed to the transfer, and cancelling the same id in the
    // registry is what sets it off.
    auto registration = registry.register_request("r1");
    ASSERT_TRUE(registration);
    auto http = client(options);
    std::thread stopper([&] {
        // Only once the peer holds the request, so the stop meets a transfer waiting for its head.
        while (peer->requests().empty())
            std::this_thread::yield();
        registry.cancel("r1");
    });
    // This thread gets no further until the transfer has a head or a failure, so the cancel has to
    // come from the other thread.
    auto transfer = open_transfer(*http, get(peer->url("/")), {}, registration->signal);
    stopper.join();
    ASSERT_FALSE(transfer);
    EXPECT_TRUE(transfer.error().cancelled());
}

TEST_F(HttpTest, ClosingTheBodyCancelsTheTransfer) {
    // The peer goes quiet after its one byte, so the transfer can't finish by itself before the
    // body is closed.
    auto peer = Peer::start(R"({"default":{"chunked":true,"chunks":[{"data":"a"}],"stall_after_bytes":1}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    auto transfer = open_transfer(*client(options), get(peer->url("/")));
    ASSERT_TRUE(transfer);
    (*transfer)->body().close();
    // The failure is set just before the end is announced; with the body closed, wait for it.
    while (!(*transfer)->failure())
        std::this_thread::yield();
    EXPECT_TRUE((*transfer)->failure()->cancelled());
}

TEST_F(HttpTest, TheWholeRequestLimitEndsAnAnswerThatNeverComes) {
    auto peer = Peer::start(R"({"default":{"stall_before_head":true}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    http::Request request = get(peer->url("/"));
    // With the silence limit off, only these 100 ms can end the request. No head has come by then,
    // which makes the failure one of sending, not of the body.
    request.limits.total = http::Millis(100);
    auto response = run(client(options)->fetch(request));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().timed_out);
    EXPECT_EQ(response.error().kind, http::FailureKind::Send);
}

// A peer that is silent for longer than the read silence limit: before the head the request fails, after
// it the body does; both as timed out.
TEST_F(HttpTest, TheReadSilenceLimitEndsAPeerThatGoesQuiet) {
    struct Case {
        const char* answer;
        bool after_head;
    };
    for (const Case& c :
         {Case{R"({"stall_before_head":true})", false},
          Case{R"({"chunked":true,"chunks":[{"data":"abc"}],"stall_after_bytes":3})", true}}) {
        SCOPED_TRACE(c.answer);
        auto peer = Peer::start(std::string(R"({"default":)") + c.answer + "}");
        http::ClientOptions options;
        options.read_silence = http::Millis(150);
        auto transfer = open_transfer(*client(options), get(peer->url("/")));
        std::optional<http::Failure> failure;
        // The first case must fail to open at all. The second must open and hand over "abc" before
        // it fails; the after_head check below catches a case that took the wrong branch.
        if (transfer) {
            ReadBody body = read_all(**transfer);
            EXPECT_EQ(body.bytes, "abc");
            failure = body.failure;
        } else {
            failure = transfer.error();
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->timed_out) << failure->detail;
        EXPECT_EQ(failure->after_head, c.after_head);
        EXPECT_EQ(failure->kind, c.after_head ? http::FailureKind::Body : http::FailureKind::Send);
    }
}

// A body far larger than one read of libcurl's, all sent before the client reads any of it, collected and
// then streamed to a reader that pauses the transfer again and again: each time the transfer goes on, its
// socket is readable already with nothing new arriving, and the whole body must still come through
// before the read silence limit.
TEST_F(HttpTest, ABodySentInOneGoArrivesWholeEvenToAPausingReader) {
    // 6u << 20 is 6291456 bytes, and the chunk size is the same number, so the peer gets the whole
    // body as a single chunk.
    constexpr std::size_t kBody = 6u << 20;
    auto peer = Peer::start(R"({"default":{"big":{"bytes":)" + std::to_string(kBody) + R"(,"chunk":)" +
                            std::to_string(kBody) + "}}}");
    http::ClientOptions options;
    // The limit stays on here: a transfer that never resumes after a pause then fails after two
    // seconds instead of hanging the test.
    options.read_silence = http::Millis(2000);
    auto fetched = run(client(options)->fetch(get(peer->url("/"))));
    ASSERT_TRUE(fetched) << fetched.error().detail;
    EXPECT_EQ(fetched->body.size(), kBody);
    // 64u << 10 is 65536 bytes, a 96th of the body, so the buffer fills many times over before the
    // end.
    options.max_buffered_bytes = 64u << 10;
    auto opened = open_transfer(*client(options), get(peer->url("/")));
    ASSERT_TRUE(opened) << opened.error().detail;
    ReadBody body = read_all(**opened);
    EXPECT_TRUE(body.ended) << (body.failure ? body.failure->detail : "");
    EXPECT_EQ(body.bytes.size(), kBody);
}

// The program's exit: a request still waiting for its head ends as cancelled, its client ends every later
// request at once, and a client made afterwards works.
TEST_F(HttpTest, StoppingAllTransfersEndsTheRunningOnesAndLeavesNewClientsWorking) {
    auto peer =
        Peer::start(R"({"routes":[{"method":"GET","path":"/stall","answers":[{"stall_before_head":true}]}],
        "default":{"body":"fine"}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    // Kept in a variable because the same client is asked again after the stop.
    auto old = client(options);
    std::thread stopper([&] {
        while (peer->requests().empty())
            std::this_thread::yield();
        http::stop_all_transfers();
    });
    auto stalled = open_transfer(*old, get(peer->url("/stall")));
    stopper.join();
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().cancelled());
    // The peer would answer this path with "fine", so the cancelled failure can only come from the
    // stopped client.
    auto later = run(old->fetch(get(peer->url("/"))));
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().cancelled());
    auto fresh = run(client(options)->fetch(get(peer->url("/"))));
    ASSERT_TRUE(fresh) << fresh.error().detail;
    EXPECT_EQ(fresh->body, "fine");
}

TEST_F(HttpTest, FetchRefusesABodyLargerThanAsked) {
    auto peer = Peer::start(R"({"default":{"body":"0123456789"}})");
    auto http = client();
    // The last argument is the largest body accepted, and the limit itself still fits: ten bytes
    // pass at 10 and fail at 9.
    auto fits = run(http->fetch(get(peer->url("/")), {}, std::nullopt, 10));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "0123456789");
    auto too_large = run(http->fetch(get(peer->url("/")), {}, std::nullopt, 9));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, http::FailureKind::Body);
}

// The head and the reset that cuts its body off mostly arrive together: the head still counts as
// arrived, and only the body fails.
TEST_F(HttpTest, ABodyCutOffRightAfterItsHeadFailsAsTheBodyOnly) {
    // The connection is reset after 4 of the 10 bytes. A status as unusual as 207 shows that the
    // head read below is the peer's own.
    auto peer = Peer::start(R"({"default":{"status":207,"body":"0123456789","reset_after_bytes":4}})");
    auto http = client();
    auto opened = run(http->open(get(peer->url("/"))));
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ((*opened)->head().status, 207);
    ReadBody read = read_all(**opened);
    EXPECT_FALSE(read.ended);
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(read.failure->kind, http::FailureKind::Body);
    EXPECT_TRUE(read.failure->after_head);

    // The same cut through fetch, which has no transfer to hand back: the head's arrival shows
    // only in the error's after_head.
    auto fetched = run(http->fetch(get(peer->url("/"))));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, http::FailureKind::Body);
    EXPECT_TRUE(fetched.error().after_head);
}

TEST_F(HttpTest, OpenResumesOnTheAwaitingExecutorAndAStopEndsTheWaitForTheHead) {
    auto peer =
        Peer::start(R"({"routes":[{"method":"GET","path":"/stall","answers":[{"stall_before_head":true}]}],
        "default":{"body":"fine"}})");
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    auto http = client(options);
    framework::SystemClock clock;
    CancelRegistry registry(clock);
    auto registration = registry.register_request("r2");
    ASSERT_TRUE(registration);

    boost::asio::io_context context;
    std::thread::id resumed_on;
    bool answered = false;
    std::optional<http::Failure> stopped;
    // Nothing in the coroutine runs until context.run() below, which returns once the coroutine
    // has finished. It runs on the test's thread, so the thread noted after the first co_await
    // must be this one.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto fine = co_await http->open(get(peer->url("/fine")));
            resumed_on = std::this_thread::get_id();
            // read_all is a plain call, not awaited: it holds the context's only thread until the
            // body ends, so the body must arrive without that thread's help.
            answered = fine && read_all(**fine).bytes == "fine";
            auto stall = co_await http->open(get(peer->url("/stall")), {}, registration->signal);
            if (!stall) stopped = stall.error();
        },
        boost::asio::detached);
    std::thread stopper([&] {
        // Waits for two requests, not one: the first is /fine, and a cancel that early would not
        // meet the second one waiting for its head.
        while (peer->requests().size() < 2)
            std::this_thread::yield();
        registry.cancel("r2");
    });
    context.run();
    stopper.join();
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_TRUE(answered);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->cancelled());
}

}  // namespace
}  // namespace velmoran::testing
