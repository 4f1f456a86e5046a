/*
 * Carries JSON-RPC messages to an MCP server as HTTP POSTs and picks the matching answer out of a
 * JSON body or an event stream. A request first takes a session from open_session, which runs the
 * handshake when the server's slot is empty, then posts with it and tries once more if the server
 * has forgotten it. Concurrent requests share the slot and touch it only under slot_lock; their
 * own posts run outside that lock. Both readers pull the body through next_item and give up once
 * it passes kMaxAnswerBytes.
 */
#include "mcp/http.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "base/once.h"
#include "base/race.h"
#include "json/reader.h"
#include "mcp/sse.h"
#include "web/failure_text.h"

namespace velmoran::mcp {

namespace asio = boost::asio;

constexpr std::string_view kReachSubject = "Couldn't reach the server";
constexpr std::string_view kTooLarge = "The server's answer is too large.";

http::ClientOptions http_client_options() {
    http::ClientOptions options;
    options.user_agent = std::string(kClientName) + "/" + std::string(kClientVersion);
    options.connect = std::chrono::seconds(10);
    options.total = std::chrono::seconds(90);
    options.agent_headers_last = true;
    return options;
}

// A null session leaves out both session headers, which is what the "initialize" post needs: no
// version has been agreed and no id handed out yet. An empty token likewise means no Authorization
// header.
http::Request build_request(const HttpServer& server, std::string_view token, const Session* session,
                            std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = server.address;
    request.headers = server.extra_headers;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.body = std::move(body);
    request.pins = server.pins;
    if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
    if (session) {
        request.headers.push_back({"MCP-Protocol-Version", session->protocol_version});
        if (session->session_id) request.headers.push_back({"Mcp-Session-Id", *session->session_id, true});
    }
    return request;
}

namespace {

// Tab and 0x20 to 0x7E pass, and so does empty text. The loop variable is unsigned so that bytes
// from 0x80 up compare as large values, not negative ones, and are refused by the upper bound.
bool printable_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Waits for the next item of the body. A caller that gives up cancels the transfer, which ends the
// body at once with an error item.
asio::awaitable<ByteStreamItem> next_item(http::Transfer& transfer) {
    ByteStream& stream = transfer.body();
    for (;;) {
        // The queue is tried before waiting, so items that have already arrived are taken without
        // suspending. A wake-up carries no item itself, hence the loop: after it the queue is
        // asked again, and an empty one just means another wait.
        if (auto item = stream.try_pop()) co_return std::move(*item);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&stream, &transfer](auto handler) {
                // The slot has to be read while the handler is still whole; below, the handler is
                // moved into the waker.
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.assign([&transfer](asio::cancellation_type) { transfer.cancel(); });
                stream.set_waker(PostOnce<decltype(handler)>(std::move(handler)));
            },
            asio::use_awaitable);
        // The waker has done its work for this wait. Clearing it keeps the stream from holding on
        // to a handler whose coroutine has already resumed.
        stream.set_waker(nullptr);
    }
}

std::string broke_off(const http::Transfer& transfer) {
    auto failure = transfer.failure();
    return "The server's answer broke off: " +
           (failure ? failure->detail : std::string("the connection ended"));
}

asio::awaitable<McpResult<json::Value>> read_plain(http::Transfer& transfer, std::uint64_t id) {
    // The size is checked while reading, so a hostile server can't fill memory before the check.
    if (auto length = transfer.head().header("content-length")) {
        // A declared length is only a shortcut to refuse early. One that is missing, doesn't parse
        // or is too small changes nothing, because the loop below counts the bytes that really
        // arrive.
        std::uint64_t declared = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc() && declared > kMaxAnswerBytes) {
            transfer.cancel();
            co_return mcp_fail(std::string(kTooLarge));
        }
    }
    std::string body;
    for (;;) {
        ByteStreamItem item = co_await next_item(transfer);
        if (auto* chunk = std::get_if<ByteChunk>(&item)) {
            // Tested before appending, so the body never grows past the limit; an answer of
            // exactly kMaxAnswerBytes is still accepted.
            if (body.size() + chunk->bytes.size() > kMaxAnswerBytes) {
                transfer.cancel();
                co_return mcp_fail(std::string(kTooLarge));
            }
            body += chunk->bytes;
            continue;
        }
        // An error item must not be taken for the end of the body, or a truncated answer would be
        // reported as unreadable JSON instead of a broken connection. What remains after this test
        // is the regular end.
        if (std::holds_alternative<StreamError>(item)) co_return mcp_fail(broke_off(transfer));
        break;
    }
    auto message = json::parse(body);
    if (!message) co_return mcp_fail("The server sent an unreadable answer.");
    Answer answer = find_answer(*message, id);
    if (answer.kind == Answer::Kind::Result) co_return std::move(answer.result);
    if (answer.kind == Answer::Kind::Error) co_return mcp_fail(std::move(answer.error));
    co_return mcp_fail("The server's answer didn't match the request.");
}

// What is read of an event stream after its answer. Servers end the stream right after the answer, and
// reading it to its end lets the connection go back to the pool for the next request; a server that
// keeps it open, or sends on and on, has its connection closed instead.
constexpr std::size_t kMaxDiscardBytes = 64u << 10;
constexpr auto kDiscardLimit = std::chrono::seconds(2);

// True when the body ended cleanly within the byte bound.
asio::awaitable<bool> read_to_end(http::Transfer& transfer) {
    // Counts only what comes after the chunk that held the answer. The bound is 64 * 1024 = 65536
    // bytes: a total of 65536 goes on reading, 65537 gives up.
    std::size_t discarded = 0;
    for (;;) {
        ByteStreamItem item = co_await next_item(transfer);
        if (std::holds_alternative<StreamEnd>(item)) co_return true;
        if (std::holds_alternative<StreamError>(item)) co_return false;
        discarded += std::get<ByteChunk>(item).bytes.size();
        if (discarded > kMaxDiscardBytes) co_return false;
    }
}

asio::awaitable<void> discard_rest(http::Transfer& transfer) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kDiscardLimit);
    // Index 0 means the reading finished first, index 1 that the two seconds ran out. The transfer
    // is left alone only when the body reached its end; a timeout, a broken body or too many bytes
    // all cancel it.
    auto first = co_await race(read_to_end(transfer), limit.async_wait(asio::use_awaitable));
    if (first.index() == 1 || !std::get<0>(first)) transfer.cancel();
}

// Leaves the rest of the stream to a task of its own, which holds the transfer until it is done.
void discard_in_background(const std::shared_ptr<http::Transfer>& transfer, asio::any_io_executor executor) {
    // The coroutine only has a reference to the transfer, so the completion handler's copy of the
    // pointer is what keeps it alive until the task ends. An exception from the task is dropped:
    // the answer has already been found by then.
    asio::co_spawn(executor, discard_rest(*transfer), [keep = transfer](std::exception_ptr) {});
}

asio::awaitable<McpResult<json::Value>> read_stream(const std::shared_ptr<http::Transfer>& held,
                                                    std::uint64_t id) {
    http::Transfer& transfer = *held;
    SseDecoder decoder;
    std::size_t received = 0;
    for (;;) {
        ByteStreamItem item = co_await next_item(transfer);
        if (std::holds_alternative<StreamEnd>(item))
            co_return mcp_fail("The server closed the stream without answering.");
        if (std::holds_alternative<StreamError>(item)) co_return mcp_fail(broke_off(transfer));
        auto& chunk = std::get<ByteChunk>(item);
        // Counts raw bytes of the whole stream, including events that turn out not to be the
        // answer, so a server can't send unrelated messages without end.
        received += chunk.bytes.size();
        if (received > kMaxAnswerBytes) {
            transfer.cancel();
            co_return mcp_fail(std::string(kTooLarge));
        }
        decoder.push(chunk.bytes);
        // One chunk may complete several events or none. Events that aren't JSON, or that answer
        // no request of this id, such as a server's notifications, are passed over and the reading
        // goes on.
        for (const std::string& data : decoder.take_events()) {
            auto message = json::parse(data);
            if (!message) continue;
            Answer answer = find_answer(*message, id);
            if (!answer.found()) continue;
            // The rest of the stream is of no interest, but its end may free the connection.
            discard_in_background(held, co_await asio::this_coro::executor);
            if (answer.kind == Answer::Kind::Error) co_return mcp_fail(std::move(answer.error));
            co_return std::move(answer.result);
        }
    }
}

McpError reach_failure(const http::Failure& failure) {
    return McpError::message(web::network_error_text(kReachSubject, failure));
}

}  // namespace

// Sends one request and waits for its answer. A 404 comes back as SessionGone, and the callers
// decide what that means: open_session reads it as a wrong address, request as a forgotten
// session.
asio::awaitable<McpResult<Posted>> post_message(HttpServer& server, std::string_view token,
                                                const Session* session, std::string_view method,
                                                const json::Value& params) {
    // Taken atomically because requests to one server run side by side; each post, including a
    // repeated one, gets a number of its own to match its answer by.
    const std::uint64_t id = server.next_id.fetch_add(1);
    // A named value: g++ 12 mishandles a temporary with a destructor inside a co_await expression.
    http::RedirectPolicy policy = server.policy_for_message();
    http::Request message = build_request(server, token, session, request_text(id, method, params));
    auto opened = co_await server.client->open(std::move(message), std::move(policy));
    if (!opened) co_return tl::unexpected(reach_failure(opened.error()));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);
    const http::Head& head = transfer->head();
    // The status is judged before any of the body is read, so an error page is never parsed as an
    // answer.
    if (auto failure = status_error(head.status)) {
        transfer->cancel();
        co_return tl::unexpected(std::move(*failure));
    }
    Posted posted;
    // The id is sent back as a header on later messages, so one with control or non-ASCII bytes is
    // ignored, as if the server had given none.
    if (auto id_header = head.header("mcp-session-id"); id_header && printable_ascii(*id_header))
        posted.session_id = std::string(*id_header);
    const auto content_type = head.header("content-type");
    // A prefix test, since parameters may follow: "text/event-stream; charset=utf-8" counts as a
    // stream. With no content type the body is read as plain JSON.
    const bool stream =
        content_type && printable_ascii(*content_type) && content_type->starts_with("text/event-stream");
    // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
    McpResult<json::Value> result;
    if (stream)
        result = co_await read_stream(transfer, id);
    else
        result = co_await read_plain(*transfer, id);
    if (!result) co_return tl::unexpected(std::move(result.error()));
    posted.result = std::move(*result);
    co_return posted;
}

asio::awaitable<McpResult<void>> send_notification(HttpServer& server, std::string_view token,
                                                   const Session& session, std::string_view method) {
    http::RedirectPolicy policy = server.policy_for_message();
    http::Request message = build_request(server, token, &session, notification_text(method));
    auto opened = co_await server.client->open(std::move(message), std::move(policy));
    if (!opened) co_return tl::unexpected(reach_failure(opened.error()));
    const int status = (*opened)->head().status;
    (*opened)->cancel();  // the body of a notification's answer is never read
    if (auto failure = status_error(status)) {
        // Turned into a plain message because the caller is still in the handshake, where
        // SessionGone would have no session to renew.
        if (failure->kind == McpError::Kind::SessionGone) co_return mcp_fail("The server ended the session.");
        co_return tl::unexpected(std::move(*failure));
    }
    co_return McpResult<void>{};
}

asio::awaitable<McpResult<Session>> open_session(HttpServer& server, std::string token) {
    // Held through the handshake only, so concurrent first requests share one session and later
    // requests run side by side.
    AsyncMutex::Guard guard = co_await server.slot_lock.lock();
    if (server.slot) co_return *server.slot;
    // Posted without a session. A 404 here can't mean a forgotten session, so it is reported as a
    // wrong address.
    auto answered = co_await post_message(server, token, nullptr, "initialize", initialize_params());
    if (!answered) {
        if (answered.error().kind == McpError::Kind::SessionGone)
            co_return mcp_fail("Nothing answered at this address (HTTP 404). Check it.");
        co_return tl::unexpected(std::move(answered.error()));
    }
    Session session;
    const json::Value* version = answered->result.get("protocolVersion");
    session.protocol_version =
        version && version->is_string() ? version->as_string() : std::string(kProtocolVersion);
    session.session_id = std::move(answered->session_id);
    auto notified = co_await send_notification(server, token, session, "notifications/initialized");
    if (!notified) co_return tl::unexpected(std::move(notified.error()));
    // Stored only after the server accepted the notification. A handshake that fails earlier
    // leaves the slot empty, and the next request starts again from "initialize".
    server.slot = session;
    co_return session;
}

asio::awaitable<McpResult<json::Value>> request(HttpServer& server, std::string token, std::string method,
                                                json::Value params) {
    // At most two posts. For example, session "a" gets a 404, the slot is cleared, the second
    // round opens "b" and posts again; a 404 for "b" ends with the message below. Other errors
    // return at once without a retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto session = co_await open_session(server, token);
        if (!session) co_return tl::unexpected(std::move(session.error()));
        auto posted = co_await post_message(server, token, &*session, method, params);
        if (posted) co_return std::move(posted->result);
        if (posted.error().kind != McpError::Kind::SessionGone)
            co_return tl::unexpected(std::move(posted.error()));
        // A session without an id gave the server nothing to forget, so opening another would not
        // help.
        if (attempt == 1 || !session->session_id) break;
        // The comparison matters when two requests hold "a": the first to fail clears the slot and
        // opens "b", and the second, failing later, must not throw "b" away.
        AsyncMutex::Guard guard = co_await server.slot_lock.lock();
        // A concurrent request may have opened the next session already; that one stays.
        if (server.slot == *session) server.slot.reset();
    }
    co_return mcp_fail("The server ended the session.");
}

asio::awaitable<McpResult<std::vector<McpTool>>> connect_http(HttpServer& server, std::string token) {
    // The step points at this coroutine's own parameters, which stay alive while it awaits the
    // listing. The token is copied for each page; the server itself must outlive the whole call.
    HttpServer* target = &server;
    const std::string* held = &token;
    co_return co_await list_all_tools([target, held](json::Value params) {
        return request(*target, *held, "tools/list", std::move(params));
    });
}

}  // namespace velmoran::mcp
