/*
 * Checks the parts of the MCP protocol that need no server: the JSON text of outgoing messages,
 * the search for the answer to a request id, and the collecting of tools over several pages.
 * Messages are compared as whole strings, so spacing and member order count too. For the listing,
 * a scripted list of pages takes the place of the transport and records the params it is asked
 * with, and each listing runs to its end on the test thread.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "mcp/support.h"

namespace velmoran::mcp {
namespace {

using test::parse;

// Members come out sorted by the bytes of their names at each level, so the same content gives the
// same text.
TEST(McpMessages, AreCompactWithMembersInByteOrder) {
    EXPECT_EQ(request_text(1, "initialize", initialize_params()),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"Velmoran","version":"0.3.0"},"protocolVersion":"2025-06-18"}})");
    // A notification carries no id, and without params that member is left out too.
    EXPECT_EQ(notification_text("notifications/initialized"),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The caller's arguments are re-written in byte order too, whatever order they came in.
    EXPECT_EQ(
        request_text(7, "tools/call", tool_call_params("search", parse(R"({"z":1,"a":{"y":2,"b":3}})"))),
        R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":{"b":3,"y":2},"z":1},)"
        R"("name":"search"}})");
    EXPECT_EQ(json::to_text(tool_call_params("search", parse(R"({"q":"x"})"))),
              R"({"arguments":{"q":"x"},"name":"search"})");
    // Arguments are not checked: whatever the caller gives goes out.
    EXPECT_EQ(json::to_text(tool_call_params("t", parse("[1,null]"))),
              R"({"arguments":[1,null],"name":"t"})");
    // The id goes back with the type it had, as text here and as a fraction below. The code -32601
    // is JSON-RPC's "method not found".
    EXPECT_EQ(
        unsupported_reply_text(parse(R"("ping-1")")),
        R"({"error":{"code":-32601,"message":"Not supported by this client"},"id":"ping-1","jsonrpc":"2.0"})");
    EXPECT_EQ(
        unsupported_reply_text(parse("2.5")),
        R"({"error":{"code":-32601,"message":"Not supported by this client"},"id":2.5,"jsonrpc":"2.0"})");
}

// One message together with what find_answer must make of it when it looks for id 2.
struct AnswerCase {
    std::string_view name;
    std::string_view message;
    Answer::Kind kind;
    std::string_view expected;  // the result as JSON text, or the error sentence
};

TEST(McpFindAnswer, AcceptsOnlyTheNumberIdAndLetsErrorWin) {
    // An id must be written as a plain whole number: 2.0 and 2e0 are equal in value but do not
    // match. An error member wins over a result even when it is null, and without a text message
    // it reads "unknown error". Batches are searched in order and in depth: in the nested one,
    // "deep" comes before "late" and is taken. A null result is still a result, while an object
    // with neither member is no answer.
    const AnswerCase cases[] = {
        {"result", R"({"jsonrpc":"2.0","id":2,"result":{"a":1}})", Answer::Kind::Result, R"({"a":1})"},
        {"text id", R"({"jsonrpc":"2.0","id":"2","result":{}})", Answer::Kind::None, ""},
        {"fraction id", R"({"id":2.0,"result":{}})", Answer::Kind::None, ""},
        {"exponent id", R"({"id":2e0,"result":{}})", Answer::Kind::None, ""},
        {"negative id", R"({"id":-2,"result":{}})", Answer::Kind::None, ""},
        {"other id", R"({"id":3,"result":{}})", Answer::Kind::None, ""},
        {"no id", R"({"result":{}})", Answer::Kind::None, ""},
        {"not an object", R"("id")", Answer::Kind::None, ""},
        {"null result", R"({"id":2,"result":null})", Answer::Kind::Result, "null"},
        {"neither member", R"({"id":2,"jsonrpc":"2.0"})", Answer::Kind::None, ""},
        {"error text", R"({"id":2,"error":{"code":-32602,"message":"bad params"}})", Answer::Kind::Error,
         "The server reported an error: bad params"},
        {"error empty text", R"({"id":2,"error":{"message":""}})", Answer::Kind::Error,
         "The server reported an error: "},
        {"error number message", R"({"id":2,"error":{"message":5}})", Answer::Kind::Error,
         "The server reported an error: unknown error"},
        {"error no message", R"({"id":2,"error":{"code":1}})", Answer::Kind::Error,
         "The server reported an error: unknown error"},
        {"error null", R"({"id":2,"error":null})", Answer::Kind::Error,
         "The server reported an error: unknown error"},
        {"error text value", R"({"id":2,"error":"boom"})", Answer::Kind::Error,
         "The server reported an error: unknown error"},
        {"error beats result", R"({"id":2,"result":{},"error":{"message":"no"}})", Answer::Kind::Error,
         "The server reported an error: no"},
        {"batch in order", R"([{"id":7,"result":1},{"id":2,"result":{"tools":[]}},{"id":2,"result":3}])",
         Answer::Kind::Result, R"({"tools":[]})"},
        {"nested batch", R"([[{"id":1,"result":1}],[[{"id":2,"result":"deep"}]],{"id":2,"result":"late"}])",
         Answer::Kind::Result, R"("deep")"},
        {"empty batch", "[]", Answer::Kind::None, ""},
        {"batch without answer", R"([{"id":1,"result":1},{"method":"x"}])", Answer::Kind::None, ""},
    };
    for (const auto& c : cases) {
        Answer answer = find_answer(parse(c.message), 2);
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        // For Kind::None only the kind is compared, which is why those cases leave `expected`
        // empty.
        if (c.kind == Answer::Kind::Result) {
            EXPECT_EQ(json::to_text(answer.result), c.expected) << c.name;
        } else if (c.kind == Answer::Kind::Error) {
            EXPECT_EQ(answer.error, c.expected) << c.name;
        }
    }
}

// A search that called itself for each level could run out of stack at 100000 levels, so this
// guards the way find_answer walks a batch. The value is also destroyed at the end of the test,
// through the same depth.
TEST(McpFindAnswer, SurvivesADeeplyNestedBatch) {
    json::Value message = json::Object{{"id", 2}, {"result", 1}};
    for (int i = 0; i < 100000; ++i) {
        json::Array outer;
        // Moved and not copied, so each round adds one level without duplicating those inside it.
        outer.push_back(std::move(message));
        message = std::move(outer);
    }
    EXPECT_EQ(find_answer(message, 2).kind, Answer::Kind::Result);
}

// Plays "tools/list" pages from a list and records the params of every request.
struct Pages {
    // Answer number n goes to request number n, whatever its params are.
    std::vector<McpResult<json::Value>> answers;
    std::vector<std::string> sent;

    // The returned function keeps a pointer to this object, so the Pages must outlive the listing.
    PageStep step() {
        return [this](json::Value params) -> boost::asio::awaitable<McpResult<json::Value>> {
            // Recorded before the check below, so a request too many shows in `sent` as well as in
            // the error.
            sent.push_back(json::to_text(params));
            if (sent.size() > answers.size()) co_return mcp_fail("asked for a page too many");
            co_return answers[sent.size() - 1];
        };
    }
};

McpResult<std::vector<McpTool>> run_listing(Pages& pages) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, list_all_tools(pages.step()), boost::asio::use_future);
    // run() returns once the coroutine has finished, as no other work is queued, so the get()
    // below does not wait.
    io.run();
    return future.get();
}

// Names count up from `first`: page(3, 2, ...) holds t3 and t4. `next` may be any JSON value, so
// that tests can give cursors of the wrong type; nullopt leaves the member out.
json::Value page(int first, int count, std::optional<json::Value> next) {
    json::Array tools;
    for (int i = 0; i < count; ++i)
        tools.push_back(json::Object{{"name", "t" + std::to_string(first + i)}});
    json::Object result{{"tools", std::move(tools)}};
    if (next) result.set("nextCursor", *next);
    return result;
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools)
        out.push_back(tool.name);
    return out;
}

TEST(McpListAllTools, FollowsCursorsAsGivenAndKeepsPageOrder) {
    Pages pages;
    // A page without tools, or with tools that are no array, adds nothing, but its cursor is still
    // followed. On the last page the entries without a text name are dropped, while the second t1
    // stays, since duplicates are not removed. The empty cursor ends the listing.
    pages.answers = {
        page(1, 2, json::Value("c 1")), parse(R"({"nextCursor":"c2"})"),
        parse(R"({"tools":{"not":"an array"},"nextCursor":"c3"})"),
        parse(R"({"tools":[{"name":"t1"},{"name":5},{"title":"x"},{"name":"t9"}],"nextCursor":""})")};
    auto tools = run_listing(pages);
    ASSERT_TRUE(tools);
    EXPECT_EQ(names(*tools), (std::vector<std::string>{"t1", "t2", "t1", "t9"}));
    // The first request has no cursor. The others repeat what the server gave, including the space
    // in "c 1".
    EXPECT_EQ(pages.sent, (std::vector<std::string>{"{}", R"({"cursor":"c 1"})", R"({"cursor":"c2"})",
                                                    R"({"cursor":"c3"})"}));
}

TEST(McpListAllTools, EndsOnACursorThatIsNoTextOrEmpty) {
    for (std::string_view next : {R"("")", "5", "null", R"({"c":1})"}) {
        Pages pages;
        // Only one page is on hand, so a client that followed such a cursor would get an error and
        // `sent` would hold two entries.
        pages.answers = {page(1, 1, parse(next))};
        auto tools = run_listing(pages);
        ASSERT_TRUE(tools) << next;
        EXPECT_EQ(tools->size(), 1u) << next;
        EXPECT_EQ(pages.sent.size(), 1u) << next;
    }
}

TEST(McpListAllTools, TakesTwentyPagesAndRefusesATwentyFirst) {
    Pages exact;
    // Nineteen pages with a cursor and one without make twenty, the most that is accepted.
    for (int i = 0; i < 19; ++i)
        exact.answers.push_back(page(i, 1, json::Value("c" + std::to_string(i))));
    exact.answers.push_back(page(19, 1, std::nullopt));
    auto tools = run_listing(exact);
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->size(), 20u);

    Pages endless;
    // There are more pages than the client may ask for, so the refusal comes from its own limit
    // and not from the list running out.
    for (int i = 0; i < 25; ++i)
        endless.answers.push_back(page(i, 1, json::Value("c" + std::to_string(i))));
    auto refused = run_listing(endless);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), McpError::message("The server's tool list never ended."));
    // The twentieth page still names a cursor, and that is enough to refuse: no request is sent
    // for a twenty-first.
    EXPECT_EQ(endless.sent.size(), 20u);
}

TEST(McpListAllTools, AFailingPageDropsTheEarlierOnes) {
    Pages pages;
    // The third request fails, so t1 to t4 from the first two pages are not returned and the
    // fourth page is never asked for.
    pages.answers = {page(1, 2, json::Value("a")), page(3, 2, json::Value("b")),
                     mcp_fail("The server took too long to answer."), page(9, 1, std::nullopt)};
    auto tools = run_listing(pages);
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().text, "The server took too long to answer.");
    EXPECT_EQ(pages.sent.size(), 3u);

    Pages signed_out;
    // The need to sign in must come through with its kind intact, since it differs from an
    // ordinary error with a text.
    signed_out.answers = {tl::unexpected(McpError::sign_in_needed())};
    auto refused = run_listing(signed_out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, McpError::Kind::SignInNeeded);
}

}  // namespace
}  // namespace velmoran::mcp
