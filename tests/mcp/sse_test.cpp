/*
 * Checks the decoder that turns a server-sent event stream into the data text of its events, and
 * the table that maps HTTP statuses to errors. Two helpers feed the same bytes to a fresh decoder
 * in different cuts, taking the finished events after each push, so a line end, a character or a
 * field name may fall across two chunks. The results must not depend on where the cuts fall. The
 * status test is separate and shares nothing with the decoder.
 */
#include <gtest/gtest.h>

#include "mcp/protocol.h"
#include "mcp/sse.h"

namespace velmoran::mcp {
namespace {

std::vector<std::string> decode_in_pieces(std::string_view stream, std::size_t piece) {
    SseDecoder decoder;
    std::vector<std::string> events;
    // The step must be at least 1, or the loop would never advance. The last piece may be shorter,
    // since substr stops at the end of the stream.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        decoder.push(stream.substr(at, piece));
        for (auto& event : decoder.take_events())
            events.push_back(std::move(event));
    }
    return events;
}

// A split of 0 or of the whole length is allowed and makes one of the two pushes empty; a larger
// one would make substr throw.
std::vector<std::string> decode_split_at(std::string_view stream, std::size_t split) {
    SseDecoder decoder;
    decoder.push(stream.substr(0, split));
    auto events = decoder.take_events();
    decoder.push(stream.substr(split));
    for (auto& event : decoder.take_events())
        events.push_back(std::move(event));
    return events;
}

struct Case {
    std::string_view name;
    std::string_view stream;
    std::vector<std::string> events;
};

// Data lines of one event are joined by a line feed, and a single space after the colon is
// removed: "data:  two" and "data:none" give " two" and "none". A bare "data" without a colon adds
// no line, whereas "data:" gives an event with empty text.
TEST(McpSseDecoder, GivesTheSameEventsWhereverTheChunksAreCut) {
    const Case cases[] = {
        {"one event", "data: {\"id\":1}\n\n", {R"({"id":1})"}},
        {"crlf line ends", "event: message\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
        // A "\r" at the end waits for what follows, so the last event needs one more byte.
        {"lone cr line ends", "data: a\r\rdata: b\r\r:", {"a", "b"}},
        {"trailing cr held", "data: a\r\rdata: b\r\r", {"a"}},
        {"two data lines", "data: {\"id\":\ndata: 2}\n\n", {"{\"id\":\n2}"}},
        {"one space removed", "data:  two\ndata:none\n\n", {" two\nnone"}},
        {"fields and comments ignored",
         ": hello\nid: 4\nretry: 10\nevent: x\ndata\ndata: kept\n\n",
         {"kept"}},
        {"event without data", "event: ping\n\ndata: after\n\n", {"after"}},
        {"multi-byte text",
         "data: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n\n",
         {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
        {"invalid bytes replaced",
         "data: a\xff"
         "b\n\n",
         {"a\xef\xbf\xbd"
          "b"}},
        {"unfinished event held", "data: a\n\ndata: b\n", {"a"}},
        {"empty data", "data:\n\n", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_in_pieces(c.stream, c.stream.size()), c.events) << c.name;
        EXPECT_EQ(decode_in_pieces(c.stream, 1), c.events) << c.name << " byte by byte";
        // The upper bound is included, so the cuts before the first byte and after the last one
        // are tried too.
        for (std::size_t split = 0; split <= c.stream.size(); ++split)
            EXPECT_EQ(decode_split_at(c.stream, split), c.events) << c.name << " split at " << split;
    }
}

TEST(McpSseDecoder, KeepsNoTakenEventsAround) {
    SseDecoder decoder;
    // One event is 6 + 1000 + 2 = 1008 bytes, so the 2000 rounds push about two million bytes
    // through one decoder; any text left behind per event would show in pending_text.
    const std::string event = "data: " + std::string(1000, 'x') + "\n\n";
    std::size_t taken = 0;
    for (int i = 0; i < 2000; ++i) {
        decoder.push(event);
        taken += decoder.take_events().size();
    }
    EXPECT_EQ(taken, 2000u);
    EXPECT_EQ(decoder.pending_text(), 0u);
}

// Statuses in the 200s give no error, 401 and 404 have errors of their own, and statuses without a
// special sentence, even 100 and 302, are named by number.
TEST(McpStatusError, FollowsTheStatusTable) {
    struct StatusCase {
        int status;
        std::optional<McpError> expected;
    };
    const StatusCase cases[] = {
        {200, std::nullopt},
        {202, std::nullopt},
        {299, std::nullopt},
        {401, McpError::sign_in_needed()},
        {403,
         McpError::message("The server refused this request (HTTP 403): the account may not have access.")},
        {404, McpError::session_gone()},
        {429, McpError::message("The server is limiting requests (HTTP 429). Try again in a minute.")},
        {302, McpError::message("The server answered HTTP 302.")},
        {500, McpError::message("The server answered HTTP 500.")},
        {100, McpError::message("The server answered HTTP 100.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_error(c.status), c.expected) << c.status;
}

}  // namespace
}  // namespace velmoran::mcp
