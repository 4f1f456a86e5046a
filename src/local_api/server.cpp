// server.cpp: the state, its key and discovery file, starting and stopping the server, and the HTTP
// connections that carry requests to the gate and answers back.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <utility>

#include "base/os_error.h"
#include "framework/runtime.h"
#include "http/listen.h"
#include "http/reason_phrase.h"
#include "local_api/gate.h"
#include "local_api/local_api.h"
#include "local_api/relay.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace velmoran::local_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using http::keep_from_children;
using http::listen_on;
using http::os_message;

namespace {

constexpr std::string_view kTarget = "velmoran_lib::local_api";
// A request head longer than this is no client of this API; it bounds what one connection holds.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
// Bytes a client may send ahead (pipelined requests) while its current answer is being made.
constexpr std::size_t kMaxAheadBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// After a refused upload, what is still on its way is read and dropped for a moment, so that closing
// with unread bytes doesn't reset the connection before the client has read the refusal.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// Comes to 33,554,432 bytes. drain() stops at this total or at kDrainLimit, whichever comes first,
// so a client that keeps sending can't hold the connection.
constexpr std::size_t kDrainBytes = 32u << 20;

// The one-shot stop: firing it, or dropping the handle unfired, ends the server. The handle lives in
// the state, which outlasts the async runtime, so the latch only borrows the serve task's wake-up.
class StopLatch {
public:
    // Sets the flag before raising the wake-up, so a stopped() that wakes finds it set. The raise
    // happens under the lock, so lend(nullptr) can't return while the borrowed Wake is still in
    // use. Firing a second time changes nothing, and firing with nothing lent leaves the flag for
    // a later look.
    void fire() {
        std::lock_guard lock(mutex_);
        fired_ = true;
        if (wake_) wake_->raise();
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    void lend(Wake* wake) {
        std::lock_guard lock(mutex_);
        wake_ = wake;
    }

private:
    std::mutex mutex_;
    bool fired_ = false;
    Wake* wake_ = nullptr;
};

// One client's socket with the two flags that let a stop tell idle from busy. serve_connection
// owns it through a shared_ptr, while the Listener keeps only a weak_ptr, so the list doesn't hold
// a finished connection open.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Both touched only on the connection's strand.
    bool busy = false;      // between a request's head and the end of its answer
    bool stopping = false;  // the server stops: no further request on this connection
};

// What serve(), accept_connections() and the connections share through one shared_ptr, so it lives
// until the last of them lets go. The mutex guards the connection list, the open count and the
// stopping flag, which coroutines on different threads may reach at once.
class Listener {
public:
    Listener(tcp::acceptor a, ServerState s, std::shared_ptr<StopLatch> latch)
        : acceptor(std::move(a)),
          state(std::move(s)),
          stop(std::move(latch)),
          stop_wake(acceptor.get_executor()),
          drained(acceptor.get_executor()) {
        stop->lend(&stop_wake);
    }
    // Takes the wake-up back before stop_wake is destroyed, so a handle that fires later finds
    // null in the latch instead of a dead Wake.
    ~Listener() { stop->lend(nullptr); }

    // Looks at the flag before each wait: a stop fired before this coroutine first runs ends it
    // without waiting, and a wake-up without a fired latch just waits again.
    asio::awaitable<void> stopped() {
        while (!stop->fired())
            co_await stop_wake.wait();
    }

    // Must stay declared ahead of the two Wakes: members are initialised in declaration order, and
    // both Wakes take their executor from this one.
    tcp::acceptor acceptor;
    // Const because connections on different strands read it at the same time without a lock.
    const ServerState state;
    std::shared_ptr<StopLatch> stop;
    // Fulfilled by serve() once the last connection has left; a later local_api_start waits on its
    // future, for a limited time, before listening again.
    std::promise<void> finished;
    Wake stop_wake;
    Wake drained;

    // False once the server stops accepting: the connection is closed at once.
    bool enter(const std::shared_ptr<Connection>& connection) {
        // The check and the insertion share one lock with the swap in stop_connections(), so a
        // connection is either refused here or in the list that gets stopped.
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // Clears out ended connections on each entry, so the list doesn't grow with every
        // connection ever accepted.
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
        ++open_;
        return true;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        // Raised after the count has gone down and the lock is free, because serve() answers the
        // wake-up by asking all_closed(), which takes the same lock.
        drained.raise();
    }
    // Idle connections close now; busy ones after their answer.
    void stop_connections() {
        std::vector<std::weak_ptr<Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            connections.swap(connections_);
        }
        for (auto& weak : connections) {
            auto connection = weak.lock();
            if (!connection) continue;
            // Posted to the connection's own strand, the one place where its flags and socket may
            // be touched. The captured shared_ptr keeps the connection alive until the handler has
            // run.
            asio::post(connection->socket.get_executor(), [connection] {
                connection->stopping = true;
                if (!connection->busy) {
                    boost::system::error_code ignored;
                    // Aborts the pending header read; its error ends the loop in serve_connection,
                    // which then closes the socket.
                    connection->socket.cancel(ignored);
                }
            });
        }
    }
    bool all_closed() {
        std::lock_guard lock(mutex_);
        return open_ == 0;
    }

private:
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::size_t open_ = 0;
};

}  // namespace

// Owning this is what keeps a server running: destroying it fires the latch, so a path that just
// drops the handle stops the server too. The null test covers a handle whose latch was never
// filled in.
struct ServerHandle {
    std::shared_ptr<StopLatch> stop;
    std::shared_future<void> finished;
    ~ServerHandle() {
        if (stop) stop->fire();
    }
};

namespace {

// Reads what the client sends while its answer is being made. Ends when the client goes away;
// pipelined bytes are kept for the next request, up to a bound past which the connection closes
// after this answer.
asio::awaitable<void> watch_client(Connection& connection, beast::flat_buffer& ahead, bool& overflowed) {
    // Runs beside the making of an answer through ||, so returning means "the client went away" to
    // the caller. It must not overlap another read of the same socket, which is why it starts only
    // after the request has been read in full.
    std::array<char, kReadChunk> chunk;
    for (;;) {
        auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(chunk),
                                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // With 63,000 bytes held, a read of 4,096 would make 67,096, above the limit of 65,536, so
        // the bytes are dropped. The gap makes the stream useless for further requests, hence the
        // flag. Reading goes on so that the client's leaving is still noticed.
        if (ahead.size() + n > kMaxAheadBytes) {
            overflowed = true;
            continue;
        }
        auto space = ahead.prepare(n);
        asio::buffer_copy(space, asio::buffer(chunk.data(), n));
        ahead.commit(n);
    }
}

// Errors come back in the tuple instead of as exceptions, so a client that has gone is a plain
// false to the callers.
asio::awaitable<bool> write_text(Connection& connection, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(text.data(), text.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> drain(Connection& connection) {
    using namespace asio::experimental::awaitable_operators;
    auto read_all = [&connection]() -> asio::awaitable<void> {
        std::array<char, kReadChunk> sink;
        std::size_t total = 0;
        while (total < kDrainBytes) {
            auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(sink),
                                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            total += n;
        }
    };
    // The || below cancels whichever side is still running once the other ends, so the wait is
    // over at the time limit, the byte limit or a read error.
    asio::steady_timer limit(connection.socket.get_executor(), kDrainLimit);
    co_await (read_all() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// The server's own refusals of a body it could not take: plain text, outside the gate.
asio::awaitable<void> refuse_body(Connection& connection, std::uint16_t status, std::string_view cause) {
    const std::string text = fmt::format("Failed to buffer the request body: {}", cause);
    const std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n"
        "connection: close\r\n\r\n{}",
        status, http::reason_phrase(status).value_or(""), text.size(), text);
    if (co_await write_text(connection, answer)) {
        boost::system::error_code ignored;
        // Closing only the sending side tells the client the refusal is complete while its
        // remaining upload can still be read and dropped.
        connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain(connection);
    }
}

// Under HTTP, 1xx, 204 and 304 answers end with their head, so head_text() gives them no
// content-length and write_answer() sends no body.
bool carries_no_body(std::uint16_t status) {
    return status < 200 || status == 204 || status == 304;
}

// Builds the status line and headers up to the blank line. Chunked and content-length exclude each
// other: a body of 12 bytes gives "content-length: 12", a streamed one gives "transfer-encoding:
// chunked". HTTP/1.1 connections persist by default, so only closing needs a header.
std::string head_text(const Answer& answer, bool no_body, bool chunked, bool keep_alive) {
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", answer.status, http::reason_phrase(answer.status).value_or(""));
    for (const auto& [name, value] : answer.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    if (chunked)
        head += "transfer-encoding: chunked\r\n";
    else if (!no_body)
        head += fmt::format("content-length: {}\r\n", answer.body.size());
    if (!keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

// Writes the answer; false when the connection can't carry another request (the client went away,
// or the body was cut).
asio::awaitable<bool> write_answer(Connection& connection, Answer& answer, bool keep_alive, bool head_only,
                                   beast::flat_buffer& ahead, bool& overflowed) {
    using namespace asio::experimental::awaitable_operators;
    const bool no_body = carries_no_body(answer.status);
    if (!answer.stream || no_body || head_only) {
        // A stream that can't be sent is dropped, which tells whoever feeds it.
        answer.stream.reset();
        std::string text = head_text(answer, no_body, false, keep_alive);
        if (!no_body && !head_only) text += answer.body;
        co_return co_await write_text(connection, text);
    }
    const std::string head = head_text(answer, false, true, keep_alive);
    if (!co_await write_text(connection, head)) co_return false;
    for (;;) {
        // Waits for the next piece and watches the client at once. Index 1 means the client left
        // first; next() is then cancelled and the connection given up.
        auto next = co_await (answer.stream->next() || watch_client(connection, ahead, overflowed));
        if (next.index() == 1) co_return false;
        Piece piece = std::move(std::get<0>(next));
        // Leaves out the closing zero-length chunk, so the client can tell that the body was cut
        // short and not complete.
        if (piece.kind == Piece::Kind::Cut) co_return false;
        if (piece.kind == Piece::Kind::End) {
            answer.stream.reset();
            co_return co_await write_text(connection, "0\r\n\r\n");
        }
        // The chunk's length in hexadecimal: a piece of 26 bytes goes out as "1a", CRLF, the
        // bytes, CRLF. It's a named string because the buffers below only point at it until the
        // write is done.
        const std::string size = fmt::format("{:x}\r\n", piece.bytes.size());
        const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(piece.bytes),
                                                      asio::buffer("\r\n", 2)};
        auto [ec, n] =
            co_await asio::async_write(connection.socket, parts, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        // Handed back only after the write has finished, since the buffers pointed into these
        // bytes until then.
        answer.stream->spent(std::move(piece.bytes));
    }
}

// One client from accept to close, running on the socket's strand. Each round reads a head, then
// the body, makes the answer while watching the client, and writes it; leaving the loop for
// whatever reason leads to the shutdown and close at the end.
asio::awaitable<void> serve_connection(std::shared_ptr<Listener> listener, tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    namespace http = beast::http;
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!listener->enter(connection)) co_return;
    // Created only after enter() has counted the connection, so each count is taken back exactly
    // once, also when an exception leaves the coroutine. Without it serve() would wait for
    // all_closed() forever.
    struct Leave {
        Listener& listener;
        ~Leave() { listener.leave(); }
    } leave{*listener};

    // Lives outside the loop because a read may take in more than one message; what is left over,
    // and what watch_client adds, is the start of the next request.
    beast::flat_buffer buffer;
    bool overflowed = false;
    while (!connection->stopping && !overflowed) {
        // Idle from here until a head has arrived, so a stop may cancel the read. A new parser is
        // made each round because one parser handles a single message.
        connection->busy = false;
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(kMaxBodyBytes);
        auto [head_ec, head_n] = co_await http::async_read_header(connection->socket, buffer, parser,
                                                                  asio::as_tuple(asio::use_awaitable));
        // A declared Content-Length above the limit is caught as soon as the head is in, before
        // the body is read. A chunked body declares no length, so it's caught by the second check
        // below.
        if (head_ec == http::error::body_limit) {
            co_await refuse_body(*connection, 413, "length limit exceeded");
            break;
        }
        // A request that comes after the stop goes unanswered, whichever of it and the stop's wake-up
        // this strand sees first: once the stop command returns, nothing more is served.
        if (head_ec || listener->stop->fired()) break;
        connection->busy = true;
        const auto& fields = parser.get();
        // Such a client may hold its body back until it gets the go-ahead, so this has to be
        // written before the body is read, or both sides would wait.
        if (beast::iequals(fields[http::field::expect], "100-continue") &&
            !co_await write_text(*connection, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        auto [body_ec, body_n] = co_await http::async_read(connection->socket, buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
        if (body_ec == http::error::body_limit) {
            co_await refuse_body(*connection, 413, "length limit exceeded");
            break;
        }
        if (body_ec) {
            const std::string cause = body_ec.message();
            co_await refuse_body(*connection, 400, cause);
            break;
        }
        auto request = parser.release();
        HeaderList headers;
        for (const auto& field : request)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const bool keep_alive = request.keep_alive();
        const bool head_only = request.method_string() == "HEAD";

        const std::string method(request.method_string());
        const std::string target(request.target());
        // Named, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
        auto answered = co_await (serve_request(listener->state, method, target, headers, request.body()) ||
                                  watch_client(*connection, buffer, overflowed));
        if (answered.index() == 1) break;  // the client went away while its answer was being made
        Answer answer = std::move(std::get<0>(answered));
        // Decided before the head is written, because the head has to announce a close. A stop or
        // an overflow during a streamed answer is caught by the loop's condition instead.
        const bool reusable = keep_alive && !overflowed && !connection->stopping;
        if (!co_await write_answer(*connection, answer, reusable, head_only, buffer, overflowed) || !reusable)
            break;
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
}

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Gives each socket a strand of its own: handlers of one connection don't run at the same
        // time, while different connections can run in parallel.
        auto [ec, socket] = co_await listener->acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(executor)), asio::as_tuple(asio::use_awaitable));
        // The result when the accept is cancelled, as happens once stopped() wins the || in
        // serve().
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or the like: wait a moment rather than spin, then go on serving.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        keep_from_children(socket.native_handle());
        // Read in a statement of its own, because the call below moves the socket and the order in
        // which its arguments are evaluated isn't fixed.
        const auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(listener, std::move(socket)), asio::detached);
    }
}

// The server's life: accept until the latch fires, then close the acceptor so no new connection
// arrives, tell the open ones to stop, and wait until they have left. Only then is finished set,
// so whoever waits on it knows that the connections are done.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (accept_connections(listener) || listener->stopped());
    } catch (const std::exception&) {
        // the runtime is shutting down
    }
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    listener->stop_connections();
    // One wake-up may stand for one connection of several, so the count is asked again each time.
    while (!listener->all_closed())
        co_await listener->drained.wait();
    listener->finished.set_value();
}

}  // namespace

// ---- the state ----

LocalApi::LocalApi(Context context) : context_(std::move(context)) {}
LocalApi::~LocalApi() = default;

// Takes the server out of the state and returns it, or null if none runs; firing the latch is left
// to the caller. It also ends the waiting requests and removes the discovery file, whether or not
// there was a server.
std::unique_ptr<ServerHandle> LocalApi::take_server() {
    std::unique_ptr<ServerHandle> handle;
    if (auto held = server.lock()) handle = std::move(**held);
    std::unordered_map<std::string, std::shared_ptr<LineSender>> waiting;
    // Empties the table in one swap and lets go of its lock before the notices are sent, so
    // sending doesn't hold up other users of the table.
    if (auto table = pending.lock()) waiting.swap(**table);
    for (auto& [id, sender] : waiting)
        sender->send(StopNotice{});
    // Drops the table's senders. A queue whose last sender goes counts as closed, but the notice
    // queued before that is still received.
    waiting.clear();
    if (auto path = discovery_path(context_)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
    return handle;
}

Result<std::string> load_key(const Context& context, bool regenerate) {
    if (!regenerate) {
        auto stored = context.keys.read(context.app_id, kKeyAccount);
        if (stored && !stored->empty()) return std::move(*stored);
        // Only a missing or empty entry leads on to a new key. With another keychain error the
        // stored key may still exist, so it's reported instead of being overwritten.
        if (!stored && stored.error().kind != keychain::KeychainError::Kind::NoEntry)
            return fail("The key couldn't be read from the keychain: {}",
                        keychain::error_text(stored.error()));
    }
    // Saved before it's returned, so a caller doesn't get a key that the keychain failed to keep.
    std::string key = std::string(kKeyPrefix) + runtime::random_key();
    auto written = context.keys.write(context.app_id, kKeyAccount, key);
    if (!written)
        return fail("The key couldn't be saved in the keychain: {}", keychain::error_text(written.error()));
    return key;
}

std::optional<std::filesystem::path> discovery_path(const Context& context) {
    if (!context.data_dir) return std::nullopt;
    return *context.data_dir / kDiscoveryFile;
}

void write_discovery_file(const Context& context, std::uint16_t port) {
    auto path = discovery_path(context);
    if (!path) return;
    // Doubled braces are fmt's escape for single ones: port 4000 and process 77 end in
    // "pid":77,"port":4000 and one closing brace.
    const std::string text = fmt::format(R"({{"apiVersion":{},"host":"127.0.0.1","pid":{},"port":{}}})",
                                         kApiVersion, ::getpid(), port);
    // In place, in one write: readers never find a temporary beside it, and the folder is the app's.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::warn(kTarget, "local API: discovery file not written: {}", os_error_text(errno));
        return;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Kept before close(), which may change errno.
    const int write_error = errno;
    ::close(fd);
    if (written < 0)
        log::warn(kTarget, "local API: discovery file not written: {}", os_error_text(write_error));
    else if (static_cast<std::size_t>(written) != text.size())
        log::warn(kTarget, "local API: discovery file not written: {}", os_error_text(ENOSPC));
}

// ---- the commands' work ----

asio::awaitable<Result<std::uint16_t>> local_api_start(std::shared_ptr<LocalApi> api, std::uint16_t port,
                                                       bool cors) {
    const Context& context = api->context();
    framework::Runtime& threads = *context.threads;
    // Stops the running server first and waits for it, so that a restart on the same port doesn't
    // find it taken by the old one. If the wait runs out, the start goes on and the bind decides.
    if (std::unique_ptr<ServerHandle> old = api->take_server()) {
        old->stop->fire();
        const std::shared_future<void> finished = old->finished;
        const auto limit = context.waits.old_server;
        auto wait_old = [&finished, limit] { return finished.wait_for(limit) == std::future_status::ready; };
        // The wait blocks its thread, so it's handed to blocking() instead of being run on the
        // coroutine's own thread, which the old server may need to finish.
        const bool in_time = co_await threads.blocking(wait_old);
        if (!in_time) log::warn(kTarget, "local API: the old server didn't stop in time");
    }

    bool have_key = false;
    // A key already held in memory is kept, which spares the keychain on a restart.
    if (auto key = api->key.read()) have_key = !(*key)->empty();
    if (!have_key) {
        auto load = [&context] { return load_key(context, false); };
        Result<std::string> loaded = co_await threads.blocking(load);
        if (!loaded) co_return fail(std::move(loaded.error()));
        auto key = api->key.write();
        if (!key) co_return fail(std::string(kPoisonedText));
        **key = std::move(*loaded);
    }

    const auto executor = threads.executor();
    tcp::acceptor acceptor(executor);
    if (auto ec = listen_on(acceptor, {asio::ip::address_v4::loopback(), port}, true)) {
        if (ec == asio::error::address_in_use)
            co_return fail("Port {} is busy: another program uses it. Pick another port.", port);
        co_return fail("The local API couldn't start: {}", os_message(ec));
    }
    boost::system::error_code ec;
    // Asked of the socket instead of taken from the argument: with port 0 the system picks a free
    // port, and this is the one to report and write down.
    const std::uint16_t bound = acceptor.local_endpoint(ec).port();
    if (ec) co_return fail(os_message(ec));

    auto latch = std::make_shared<StopLatch>();
    auto listener = std::make_shared<Listener>(std::move(acceptor), ServerState{api, bound, cors}, latch);
    auto handle = std::make_unique<ServerHandle>();
    handle->stop = latch;
    // Taken before listener is moved into serve(). Shared, so that a later start can copy the
    // future out of the handle and wait on it.
    handle->finished = listener->finished.get_future().share();
    asio::co_spawn(executor, serve(std::move(listener)), asio::detached);

    std::unique_ptr<ServerHandle> raced;
    {
        auto slot = api->server.lock();
        if (!slot) co_return fail(std::string(kPoisonedText));  // the new handle goes, and its server with it
        // A start that ran beside this one stored its server first: the later one wins.
        raced = std::exchange(**slot, std::move(handle));
    }
    // Done outside the slot's lock; destroying the other start's handle fires its latch and ends
    // that server.
    raced.reset();
    // Comes last, so the failure returns above leave without announcing a port.
    write_discovery_file(context, bound);
    co_return bound;
}

// Returns without waiting for the connections: idle ones close and busy ones finish their answer
// on the runtime.
void local_api_stop(LocalApi& api) {
    if (auto handle = api.take_server()) handle->stop->fire();
}

// Replaces the key in memory as well as in the keychain. Requests read the key from memory one by
// one, so after a regeneration the next request with the old key gets 401, with no restart.
Result<std::string> local_api_key(LocalApi& api, bool regenerate) {
    auto key = load_key(api.context(), regenerate);
    if (!key) return key;
    auto held = api.key.write();
    if (!held) return fail(std::string(kPoisonedText));
    **held = *key;
    return key;
}

// Copies the sender under the lock and sends after releasing it. The copy also keeps the queue
// open if local_api_end removes the entry meanwhile, so the line is queued before the queue
// closes. A line for an unknown id is dropped.
void local_api_send(LocalApi& api, std::string id, std::string line) {
    std::shared_ptr<LineSender> sender;
    if (auto table = api.pending.lock()) {
        auto at = (*table)->find(id);
        if (at != (*table)->end()) sender = at->second;
    }
    if (sender) sender->send(std::move(line));
}

void local_api_end(LocalApi& api, std::string id) {
    // Declared outside the lock's scope, so the sender is destroyed after the table is unlocked.
    // If it was the last one, the queue then closes, after the lines already in it.
    std::shared_ptr<LineSender> removed;
    if (auto table = api.pending.lock()) {
        auto at = (*table)->find(id);
        if (at != (*table)->end()) {
            removed = std::move(at->second);
            (*table)->erase(at);
        }
    }
}

// Returns a copy, so the caller can go through it while new entries are logged; empty if the lock
// can't be had.
std::vector<LocalApiLogEntry> local_api_log(LocalApi& api) {
    auto log = api.log.lock();
    if (!log) return {};
    return {(*log)->begin(), (*log)->end()};
}

void local_api_log_clear(LocalApi& api) {
    if (auto log = api.log.lock()) (*log)->clear();
}

}  // namespace velmoran::local_api
