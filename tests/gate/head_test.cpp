// The gate's head reader on a scripted stream that hands out chosen pieces, one per read, and its
// request parser on the heads a browser (or a page trying its luck) sends a proxy.
#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gate/head.h"

namespace velmoran::gate {
namespace {

namespace asio = boost::asio;

// A stream whose reads give the scripted pieces in turn, each cut to what the read asked for, and then
// end of stream. It records how much each read asked for.
class ScriptedStream {
public:
    // The stream keeps only a reference to the context, which must outlive it. The pieces are
    // copied into a deque because reads consume them from the front.
    ScriptedStream(asio::io_context& io, std::vector<std::string> pieces)
        : io_(io), pieces_(pieces.begin(), pieces.end()) {}

    // This is the part of Asio's stream interface the reader is given here. async_initiate adapts
    // the lambda to whatever token the caller awaits with, and the handler gets an error code and
    // a byte count.
    template <class Token>
    auto async_read_some(const asio::mutable_buffer& into, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, into](auto handler) {
                // Recorded before the outcome is chosen, so reads that end in an error or at the
                // end of the stream count as well.
                asked_.push_back(into.size());
                boost::system::error_code ec;
                std::size_t n = 0;
                if (pieces_.empty()) {
                    ec = asio::error::eof;
                } else if (pieces_.front() == kFail) {
                    // The marker is taken off the queue, so a further read would go on with the
                    // piece after it.
                    ec = asio::error::connection_reset;
                    pieces_.pop_front();
                } else {
                    std::string& piece = pieces_.front();
                    // A piece longer than the read is handed out in parts: ten bytes against a
                    // read of four give four now and leave six at the front for the next read. Two
                    // pieces are never joined in one read.
                    n = std::min(piece.size(), into.size());
                    std::memcpy(into.data(), piece.data(), n);
                    piece.erase(0, n);
                    if (piece.empty()) pieces_.pop_front();
                }
                // Posted and not called directly, because an Asio handler must not run inside the
                // function that starts the operation. It is moved along since handlers may be
                // move-only, which is why the lambda is mutable.
                asio::post(io_,
                           [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token);
    }

    // A piece equal to this text is an instruction to fail and is not delivered as data.
    static constexpr std::string_view kFail = "<fail>";
    const std::vector<std::size_t>& asked() const { return asked_; }
    // Counts the bytes no read has taken, including what is left of a piece that was handed out in
    // part.
    std::size_t unread() const {
        std::size_t total = 0;
        for (const auto& piece : pieces_)
            total += piece.size();
        return total;
    }

private:
    asio::io_context& io_;
    std::deque<std::string> pieces_;
    std::vector<std::size_t> asked_;
};

// Copies of what the stream recorded, since the stream itself is gone once read() returns.
struct Outcome {
    tl::expected<Head, boost::system::error_code> result;
    std::vector<std::size_t> asked;
    std::size_t unread = 0;
};

// Runs one read_head to its end on a context of its own. The context and the stream are locals
// declared before the coroutine starts, so both outlive it. run() returns when no work is left,
// and by then the future is ready, so get() does not block; an exception thrown in the coroutine
// would come out of it.
Outcome read(std::vector<std::string> pieces) {
    asio::io_context io;
    ScriptedStream stream(io, std::move(pieces));
    auto future = asio::co_spawn(io, read_head(stream), asio::use_future);
    io.run();
    return {future.get(), stream.asked(), stream.unread()};
}

// One piece per byte, which makes the reader look for the blank line across as many reads as the
// text has bytes.
std::vector<std::string> bytewise(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text)
        out.emplace_back(1, c);
    return out;
}

TEST(ReadHead, FindsTheFirstBlankLineAndKeepsWhatFollows) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string head, rest;
        // How many reads the head should take; a reader that asks again after the blank line fails
        // on this count.
        std::size_t reads;
    };
    const std::string get = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n";
    // The split case ends its first piece in \r\n\r, so the blank line is complete only with the
    // first byte of the second piece and "hello" is the rest. In the last case the bad byte in the
    // head becomes the three bytes of U+FFFD, while the same byte in the rest stays raw, as the
    // rest is not the head's text.
    const Case cases[] = {
        {"one piece", {get}, get, "", 1},
        {"a byte per read", bytewise(get), get, "", get.size()},
        {"rest in the same read", {get + "BODY"}, get, "BODY", 1},
        {"the blank line split over reads",
         {"CONNECT x:1 HTTP/1.1\r\n\r", "\nhello"},
         "CONNECT x:1 HTTP/1.1\r\n\r\n",
         "hello",
         2},
        {"a second head stays in the rest", {"A\r\n\r\nB\r\n\r\n"}, "A\r\n\r\n", "B\r\n\r\n", 1},
        {"fewer than four bytes, then the rest", {"\r\n", "\r\n"}, "\r\n\r\n", "", 2},
        {"invalid UTF-8 is replaced",
         {"GET /\xff HTTP/1.1\r\n\r\n\xff"},
         "GET /\xEF\xBF\xBD HTTP/1.1\r\n\r\n",
         "\xff",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A piece that was never read after the head proves the reader stops at the blank line.
        auto pieces = c.pieces;
        pieces.push_back("never read");
        const Outcome outcome = read(pieces);
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(outcome.result->text, c.head);
        EXPECT_EQ(outcome.result->rest, c.rest);
        EXPECT_EQ(outcome.asked.size(), c.reads);
        EXPECT_EQ(outcome.unread, std::string_view("never read").size());
        // The reader asks for a full piece each time, even when the reads before it gave one byte.
        for (std::size_t asked : outcome.asked)
            EXPECT_EQ(asked, kReadPiece);
    }
}

TEST(ReadHead, GivesUpPastTheLimitButNotBefore) {
    const std::string line(kReadPiece, 'h');
    // The division must leave no remainder, or the sizes expected below would not hold. Each
    // string is as long as one read, so one read takes one piece.
    const std::vector<std::string> full(kHeadLimit / kReadPiece, line);  // exactly the limit, no blank line
    struct Accepted {
        const char* name;
        std::string_view last_two;  // written over the end of the limit's last piece
        std::string_view next;      // the read that passes the limit
        std::size_t head;
    };
    // Both cases pass the limit and are still accepted, because the blank line is there once the
    // read is in. With "hh" all four of its bytes lie past the limit, so the head is the limit
    // plus 4; with "\r\n" two lie inside it, so the head is the limit plus 2.
    const Accepted accepted[] = {
        {"the blank line completes in the read that passes the limit", "hh", "\r\n\r\nafter", kHeadLimit + 4},
        {"the blank line starts within the limit and ends past it", "\r\n", "\r\nafter", kHeadLimit + 2},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        auto pieces = full;
        // Overwrites two bytes in place, so the pieces still add up to exactly the limit.
        pieces.back().replace(kReadPiece - 2, 2, c.last_two);
        pieces.emplace_back(c.next);
        const Outcome outcome = read(pieces);
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(outcome.result->text.size(), c.head);
        EXPECT_EQ(outcome.result->rest, "after");
    }
    {
        SCOPED_TRACE("one byte past the limit without it");
        auto pieces = full;
        // The total is now the limit plus one with no blank line, and the reader must give up
        // there. The blank line in the next piece comes too late, and its four bytes are the ones
        // expected to stay unread.
        pieces.push_back("h");
        pieces.push_back("\r\n\r\n");
        const Outcome outcome = read(pieces);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), head_too_long());
        EXPECT_EQ(outcome.unread, 4u);
    }
    {
        SCOPED_TRACE("a read that takes it far past the limit without it");
        auto pieces = full;
        // One byte short of the limit, so the reader has to ask again, and that read carries it to
        // the limit plus a piece less one.
        pieces.back().pop_back();
        pieces.push_back(std::string(kReadPiece, 'x'));
        const Outcome outcome = read(pieces);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), head_too_long());
    }
}

// The stream's own error must come through unchanged, whether bytes came before it or none did, so
// that a caller can tell a closed or broken connection from a head that is too long.
TEST(ReadHead, EndOfStreamAndReadErrorsAreFailuresOfTheirOwn) {
    const Outcome ended = read({"GET http://a.example/ HTTP/1.1\r\n"});
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), asio::error::eof);

    const Outcome nothing = read({});
    ASSERT_FALSE(nothing.result);
    EXPECT_EQ(nothing.result.error(), asio::error::eof);

    // The first read delivers "GET " and the second fails, so the bytes already held must not turn
    // the failure into a result.
    const Outcome failed = read({"GET ", std::string(ScriptedStream::kFail)});
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error(), asio::error::connection_reset);
    EXPECT_NE(failed.result.error(), head_too_long());
}

// ---- the parser ----

TEST(ParseRequest, TunnelsAndForwardTargets) {
    struct Case {
        const char* name;
        std::string head;
        // No value means the parser refuses the head.
        std::optional<Request> expected;
    };
    // Ends both the request line and the head, so these requests have no header lines.
    const std::string tail = "\r\n\r\n";
    // A tunnel keeps its target as written, with no port added. A forwarded request is split in
    // two: the authority gains :80 when the target names no port, and the request line keeps just
    // the path and query, with "/" for an empty path. The method's case and the version stay as
    // received, and a word after the version is dropped.
    const Case cases[] = {
        {"CONNECT in lower case", "connect 203.0.113.5:443 HTTP/1.1" + tail, Connect{"203.0.113.5:443"}},
        {"CONNECT in mixed case", "CoNnEcT news.example:443 HTTP/1.1" + tail, Connect{"news.example:443"}},
        {"CONNECT target as written", "CONNECT User:Pw@News.Example HTTP/1.1" + tail,
         Connect{"User:Pw@News.Example"}},
        {"path, query, no fragment", "GET http://203.0.113.5/a/b?x=1#frag HTTP/1.1" + tail,
         Forward{"203.0.113.5:80", "GET /a/b?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n"}},
        {"an empty query stays", "GET http://203.0.113.5/a? HTTP/1.1" + tail,
         Forward{"203.0.113.5:80", "GET /a? HTTP/1.1\r\nConnection: close\r\n\r\n"}},
        {"IPv6 host in brackets", "GET http://[2001:db8::5]:8080/ HTTP/1.1" + tail,
         Forward{"[2001:db8::5]:8080", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"}},
        {"explicit port 80", "GET http://news.example:80 HTTP/1.0" + tail,
         Forward{"news.example:80", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"}},
        {"method and version as received", "post http://news.example:8080/x HTTP/1.1 extra" + tail,
         Forward{"news.example:8080", "post /x HTTP/1.1\r\nConnection: close\r\n\r\n"}},
        {"https target", "GET https://203.0.113.5/ HTTP/1.1" + tail, std::nullopt},
        {"origin form", "GET /index.html HTTP/1.1" + tail, std::nullopt},
        {"no version", "GET http://203.0.113.5/" + tail, std::nullopt},
        {"empty first line", "\r\nGET http://203.0.113.5/ HTTP/1.1" + tail, std::nullopt},
        {"empty head", "", std::nullopt},
        {"two spaces before the target", "GET  http://203.0.113.5/ HTTP/1.1" + tail, std::nullopt},
        {"another scheme", "GET ftp://203.0.113.5/ HTTP/1.1" + tail, std::nullopt},
        {"no host", "GET http:/// HTTP/1.1" + tail, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_request(c.head), c.expected);
    }
}

// The names are compared whole, without regard to case or to white space around them. So "
// Connection\t" goes while X-Connection and Connection-Id stay. A line without a colon is judged
// as if it were all name, which is why " Keep-Alive " goes too.
TEST(ParseRequest, DropsOnlyTheProxysOwnHeadersAndEndsWithOneClose) {
    const std::string head =
        "GET http://news.example/p HTTP/1.1\r\n"
        "Host: elsewhere.example\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Connection: keep-alive\r\n"
        "KEEP-ALIVE: timeout=5\r\n"
        "proxy-authorization: Basic dXNlcjpwdw==\r\n"
        "Proxy-Authorization : Basic eA==\r\n"
        "  Connection\t: Upgrade\r\n"
        "Cookie: a=1; b=2\r\n"
        "X-Connection: kept\r\n"
        "Connection-Id: kept\r\n"
        "a line without a colon\r\n"
        " Keep-Alive \r\n"
        "Upgrade: websocket\r\n"
        "\r\n";
    const auto request = parse_request(head);
    ASSERT_TRUE(request);
    // Checked first because std::get throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<Forward>(*request));
    const auto& forward = std::get<Forward>(*request);
    // The authority comes from the request's target, not from the Host line, which names another
    // host here and is passed on as it is.
    EXPECT_EQ(forward.authority, "news.example:80");
    // Comparing the whole text also fixes the order: the six lines kept stand as they came, and
    // the one Connection line is added after them, just before the blank line.
    EXPECT_EQ(forward.head,
              "GET /p HTTP/1.1\r\n"
              "Host: elsewhere.example\r\n"
              "Cookie: a=1; b=2\r\n"
              "X-Connection: kept\r\n"
              "Connection-Id: kept\r\n"
              "a line without a colon\r\n"
              "Upgrade: websocket\r\n"
              "Connection: close\r\n"
              "\r\n");
}

}  // namespace
}  // namespace velmoran::gate
