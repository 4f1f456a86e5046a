#include "mcp/stdio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "base/no_sigpipe.h"
#include "base/os_error.h"
#include "base/race.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "proc/program_checks.h"

namespace velmoran::mcp_stdio {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using mcp::mcp_fail;

// The read buffer is kept from one request to the next up to this size; a larger one, grown by a huge
// answer, is given back once that answer is taken.
constexpr std::size_t kKeptBuffer = 1u << 20;
// How long a failure sentence waits for the rest of a crashed child's standard error (a grandchild
// may keep the stream open, so the wait is bounded).
constexpr int kStderrSettleSteps = 50;
constexpr auto kStderrSettleStep = std::chrono::milliseconds(20);

struct StdioServer::Tail {
    mutable std::mutex mutex;
    std::string text;
    std::uint64_t generation = 0;  // the child whose output goes in; an old child's late bytes don't
    bool ended = false;            // the current child's standard error has ended
};

struct ExchangeOutcome {
    enum class Kind { Result, ErrorAnswer, Transport, TimedOut };
    Kind kind = Kind::Transport;
    json::Value value;
    std::string text;

    static ExchangeOutcome transport(std::string text) { return {Kind::Transport, {}, std::move(text)}; }
};

// The limit of the exchange under way. Its timer is armed once and fires at most once per limit: at
// a deadline that has moved on it waits again, so a request costs no timer of its own. It lives on the
// server's strand, like the exchange it stops.
struct Watch {
    explicit Watch(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;    // the timer waits for the deadline or an earlier one
    bool active = false;   // an exchange is under way
    bool expired = false;  // its deadline passed: it stops at its next wake
    Process* process = nullptr;
};

// The running child: its handle, the write end of its standard input and the read end of its standard
// output with the bytes read past the last line taken. Dropping it ends the child's whole tree.
class Process {
public:
    Process(asio::any_io_executor executor, std::shared_ptr<proc_guard::Process> child_process, UniqueFd in,
            UniqueFd out, framework::BlockingPool& pool)
        : child(std::move(child_process)),
          input(executor),
          output(executor),
          watch(std::make_shared<Watch>(executor)),
          pool_(&pool) {
        adopt(input, std::move(in));
        adopt(output, std::move(out));
        watch->process = this;
    }
    ~Process() {
        watch->process = nullptr;
        boost::system::error_code ignored;
        watch->timer.cancel(ignored);
        close();
        if (child) {
            // Abandoned with its request: the tree kill blocks, so it goes to the pool.
            auto doomed = std::move(child);
            pool_->submit([doomed] { proc_guard::kill_process_tree(*doomed); });
        }
    }
    void close() {
        boost::system::error_code ignored;
        input.close(ignored);
        output.close(ignored);
    }

    // Starts the limit of an exchange; its end is end_limit(), which every way out of it passes.
    void start_limit(std::chrono::milliseconds limit) {
        watch->deadline = std::chrono::steady_clock::now() + limit;
        watch->active = true;
        watch->expired = false;
        if (watch->armed && watch->timer.expiry() <= watch->deadline) return;
        arm(watch);
    }
    void end_limit() { watch->active = false; }

    // Room for one more read at the end of the buffer, keeping the bytes from `begin` on.
    char* read_space() {
        if (buffer.size() - filled < kStdoutRead && begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
            filled -= begin;
            begin = 0;
        }
        if (buffer.size() - filled < kStdoutRead)
            buffer.resize(std::max(buffer.size() * 2, filled + kStdoutRead));
        return buffer.data() + filled;
    }

    // Every byte read is taken: the buffer starts over, and gives back the room a huge answer took.
    void take_all() {
        begin = filled = 0;
        if (buffer.size() > kKeptBuffer) std::vector<char>().swap(buffer);
    }

    std::shared_ptr<proc_guard::Process> child;
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
    std::shared_ptr<Watch> watch;
    // The bytes read from standard output: [begin, filled) is not yet taken as lines, of which the
    // first `scanned` hold no line feed. Kept from one request to the next.
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t filled = 0;
    std::size_t scanned = 0;
    // What the exchange under way has still to write; kept here so its room is reused.
    std::deque<std::string> outgoing;

private:
    // Waits for the deadline; on the strand, as the timer's handler runs on the timer's executor.
    static void arm(const std::shared_ptr<Watch>& watch) {
        watch->armed = true;
        watch->timer.expires_at(watch->deadline);
        watch->timer.async_wait([weak = std::weak_ptr<Watch>(watch)](boost::system::error_code error) {
            auto watch = weak.lock();
            if (error || !watch) return;  // waiting for an earlier deadline now, or the process is gone
            watch->armed = false;
            if (!watch->active) return;
            if (std::chrono::steady_clock::now() < watch->deadline) return arm(watch);
            watch->expired = true;
            boost::system::error_code ignored;
            watch->process->input.cancel(ignored);
            watch->process->output.cancel(ignored);
        });
    }
    static void adopt(asio::posix::stream_descriptor& stream, UniqueFd fd) {
        if (!fd) return;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        stream.assign(fd.release());
    }
    framework::BlockingPool* pool_;
};

namespace {

std::string trim(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

asio::awaitable<void> read_stderr(std::shared_ptr<StdioServer::Tail> tail, std::uint64_t generation, int fd);

}  // namespace

std::shared_ptr<StdioServer> StdioServer::create(std::string command, std::vector<std::string> args,
                                                 std::map<std::string, std::string> env, Context context) {
    return std::shared_ptr<StdioServer>(
        new StdioServer(std::move(command), std::move(args), std::move(env), std::move(context)));
}

StdioServer::StdioServer(std::string command, std::vector<std::string> args,
                         std::map<std::string, std::string> env, Context context)
    : command_(std::move(command)),
      args_(std::move(args)),
      env_(std::move(env)),
      context_(std::move(context)),
      tail_(std::make_shared<Tail>()),
      strand_(asio::make_strand(context_.runtime->executor())) {}

StdioServer::~StdioServer() = default;

std::string StdioServer::stderr_tail() const {
    std::lock_guard lock(tail_->mutex);
    return tail_->text;
}

std::string StdioServer::stopped_text(std::string_view cause) const {
    const std::string tail = trim(stderr_tail());
    std::vector<std::string_view> lines;
    std::string_view rest = tail;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string quoted;
    const std::size_t first = lines.size() > kQuotedStderrLines ? lines.size() - kQuotedStderrLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) quoted += '\n';
        quoted += lines[i];
    }
    if (quoted.empty()) return "The server stopped (" + std::string(cause) + ").";
    return "The server stopped (" + std::string(cause) + "). It said:\n" + quoted;
}

void StdioServer::forget_child() {
    pid_ = 0;
    std::lock_guard lock(exit_mutex_);
    exit_child_.reset();
}

void StdioServer::shutdown() {
    pid_.exchange(0);
    std::shared_ptr<proc_guard::Process> child;
    {
        std::lock_guard lock(exit_mutex_);
        child = std::move(exit_child_);
    }
    if (auto guard = process_lock_.try_lock()) {
        if (process_) {
            if (!child) child = process_->child;
            process_->child.reset();  // ended below, on this thread
            process_.reset();
        }
    }
    if (child) proc_guard::kill_process_tree(*child);
}

asio::awaitable<void> StdioServer::release(std::unique_ptr<Process> process) {
    if (!process) co_return;
    std::shared_ptr<proc_guard::Process> child = std::move(process->child);
    process.reset();
    if (!child) co_return;
    proc_guard::Process* raw = child.get();
    co_await context_.runtime->blocking([raw] { proc_guard::kill_process_tree(*raw); });
}

asio::awaitable<McpResult<json::Value>> StdioServer::request(std::string method, json::Value params) {
    // A free lock has no waiters (it passes straight from holder to waiter), so taking it at once keeps
    // the arrival order and saves the lock's post.
    std::optional<AsyncMutex::Guard> guard = process_lock_.try_lock();
    if (!guard) {
        AsyncMutex::Guard waited = co_await process_lock_.lock();
        guard = std::move(waited);
    }
    // A caller that gave up while it waited for the lock starts nothing.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return mcp_fail("The request was stopped.");
    co_return co_await on_strand(strand_, serve(std::move(method), std::move(params)));
}

asio::awaitable<McpResult<json::Value>> StdioServer::serve(std::string method, json::Value params) {
    auto started = co_await ensure_started();
    if (!started) co_return tl::unexpected(std::move(started.error()));

    busy_ = true;
    ExchangeOutcome outcome = co_await exchange(*process_, method, params, context_.limits.answer);
    busy_ = false;
    switch (outcome.kind) {
        case ExchangeOutcome::Kind::Result:
            co_return std::move(outcome.value);
        case ExchangeOutcome::Kind::ErrorAnswer:
            co_return mcp_fail(std::move(outcome.text));
        case ExchangeOutcome::Kind::TimedOut:
            outcome.text = "The server took too long to answer.";
            break;
        case ExchangeOutcome::Kind::Transport:
            break;
    }
    forget_child();
    co_await release(std::move(process_));
    co_return mcp_fail(std::move(outcome.text));
}

asio::awaitable<McpResult<void>> StdioServer::ensure_started() {
    // A request abandoned half-way may still get its answer: a fresh child never mixes it up.
    if (busy_.exchange(false) && process_) {
        forget_child();
        co_await release(std::move(process_));
    }
    if (process_ && !process_->child->try_wait()) co_return McpResult<void>{};
    pid_ = 0;

    if (auto checked = projects::check_launch_command(command_, args_, env_); !checked)
        co_return mcp_fail(checked.error().message);
    auto program = projects::find_program_on_path(command_, context_.search_path);
    if (!program) co_return mcp_fail(command_ + " isn't installed on this computer (or isn't on the PATH).");

    proc_guard::Command spawn;
    spawn.program = *program;
    spawn.args = args_;
    for (const auto& [name, value] : env_)
        spawn.env[name] = value;
    spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn_guarded(std::move(spawn));
    if (!child) co_return mcp_fail("The server couldn't start: " + child.error().message);

    const bool streams = child->stdin_pipe && child->stdout_pipe;
    auto fresh = std::make_unique<Process>(co_await asio::this_coro::executor, child->process,
                                           std::move(child->stdin_pipe), std::move(child->stdout_pipe),
                                           context_.runtime->pool());
    if (!streams) {
        co_await release(std::move(fresh));
        co_return mcp_fail("The server couldn't start.");
    }
    if (child->stderr_pipe) {
        std::uint64_t generation;
        {
            std::lock_guard lock(tail_->mutex);
            tail_->text.clear();
            tail_->ended = false;
            generation = ++tail_->generation;
        }
        context_.runtime->spawn(read_stderr(tail_, generation, child->stderr_pipe.release()));
    }

    ExchangeOutcome init =
        co_await exchange(*fresh, "initialize", mcp::initialize_params(), context_.limits.start);
    if (init.kind != ExchangeOutcome::Kind::Result) {
        co_await release(std::move(fresh));
        if (init.kind == ExchangeOutcome::Kind::TimedOut)
            co_return mcp_fail("The server didn't start in 3 minutes.");
        co_return mcp_fail(std::move(init.text));
    }

    const std::string line = mcp::notification_text("notifications/initialized") + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n =
            write_without_sigpipe(fresh->input.native_handle(), line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            co_await fresh->input.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
            continue;
        }
        const std::string cause = n == 0 ? std::string("failed to write whole buffer") : os_error_text(errno);
        co_await release(std::move(fresh));
        co_return mcp_fail(stopped_text(cause));
    }

    co_await release(std::move(process_));  // a child that exited on its own
    process_ = std::move(fresh);
    pid_ = static_cast<std::uint32_t>(process_->child->id());
    std::lock_guard lock(exit_mutex_);
    exit_child_ = process_->child;
    co_return McpResult<void>{};
}

asio::awaitable<void> StdioServer::settle_stderr() {
    // A child that crashes closes its output and its error stream together, and the last lines it
    // wrote to the error stream, the ones worth quoting, may still be on their way to the tail.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int step = 0; step < kStderrSettleSteps; ++step) {
        {
            std::lock_guard lock(tail_->mutex);
            if (tail_->ended) co_return;
        }
        timer.expires_after(kStderrSettleStep);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

namespace {

// Ends the limit of an exchange however it is left.
struct LimitScope {
    Process& process;
    ~LimitScope() { process.end_limit(); }
};

// A wait on the child's pipes gives its failure back rather than throw: the limit's expiry cancels it,
// and only a caller that gave up leaves the exchange by an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<ExchangeOutcome> StdioServer::exchange(Process& process, std::string_view method,
                                                       const json::Value& params,
                                                       std::chrono::milliseconds limit) {
    const std::uint64_t id = next_id_.fetch_add(1);
    // What is still to be written: the request line first, then the replies to the server's own
    // requests, each only after the whole line before it.
    std::deque<std::string>& outgoing = process.outgoing;
    outgoing.clear();
    outgoing.push_back(mcp::request_text(id, method, params) + "\n");
    std::size_t written = 0;
    bool closed = false;
    std::vector<char>& buffer = process.buffer;
    const asio::cancellation_state abandoned = co_await asio::this_coro::cancellation_state;
    process.start_limit(limit);
    const LimitScope scope{process};

    for (;;) {
        while (!outgoing.empty()) {
            const std::string& line = outgoing.front();
            const ssize_t n = write_without_sigpipe(process.input.native_handle(), line.data() + written,
                                                    line.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == line.size()) {
                    outgoing.pop_front();
                    written = 0;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            co_return ExchangeOutcome::transport(
                stopped_text(n == 0 ? std::string("failed to write whole buffer") : os_error_text(errno)));
        }

        // Every whole line read so far, in order.
        for (;;) {
            const char* data = buffer.data();
            const std::size_t from = process.begin + process.scanned;
            const void* lf =
                from < process.filled ? std::memchr(data + from, '\n', process.filled - from) : nullptr;
            std::size_t end;
            if (lf) {
                end = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
            } else if (closed && process.begin < process.filled) {
                end = process.filled;  // the last line, without its line feed
            } else {
                process.scanned = process.filled - process.begin;
                if (process.scanned > mcp::kMaxAnswerBytes)
                    co_return ExchangeOutcome::transport("The server's answer is too large.");
                break;
            }
            if (end - process.begin > mcp::kMaxAnswerBytes)
                co_return ExchangeOutcome::transport("The server's answer is too large.");
            const std::string_view line(data + process.begin, end - process.begin);
            process.begin = end;
            process.scanned = 0;
            auto message = json::parse(line);
            if (process.begin == process.filled) process.take_all();
            if (!message) continue;  // a banner or a log line
            mcp::Answer answer = mcp::find_answer(*message, id);
            if (answer.kind == mcp::Answer::Kind::Result)
                co_return ExchangeOutcome{ExchangeOutcome::Kind::Result, std::move(answer.result), {}};
            if (answer.kind == mcp::Answer::Kind::Error)
                co_return ExchangeOutcome{ExchangeOutcome::Kind::ErrorAnswer, {}, std::move(answer.error)};
            const json::Value* request_id = message->get("id");
            if (request_id && message->get("method"))
                outgoing.push_back(mcp::unsupported_reply_text(*request_id) + "\n");
        }
        if (closed) {
            co_await settle_stderr();
            co_return ExchangeOutcome::transport(stopped_text("it closed its output"));
        }

        char* space = process.read_space();
        const ssize_t n = ::read(process.output.native_handle(), space, kStdoutRead);
        if (n > 0) {
            process.filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            closed = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return ExchangeOutcome::transport(stopped_text(os_error_text(errno)));
        if (!outgoing.empty()) {
            co_await (process.input.async_wait(asio::posix::stream_descriptor::wait_write, kNoThrow) ||
                      process.output.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow));
        } else {
            co_await process.output.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
        }
        if (process.watch->expired) co_return ExchangeOutcome{ExchangeOutcome::Kind::TimedOut, {}, {}};
        // Only a caller that gave up leaves by an exception, as at any other await.
        if (abandoned.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

namespace {

asio::awaitable<void> read_stderr(std::shared_ptr<StdioServer::Tail> tail, std::uint64_t generation, int fd) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
    char chunk[kStderrChunk];
    for (;;) {
        boost::system::error_code error;
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        const std::string text = error ? std::string() : utf8::lossy(std::string_view(chunk, n));
        std::lock_guard lock(tail->mutex);
        if (error || n == 0) {
            if (tail->generation == generation) tail->ended = true;
            co_return;
        }
        if (tail->generation != generation) co_return;
        tail->text += text;
        if (tail->text.size() > kMaxStderrTail) {
            std::size_t cut = tail->text.size() - kMaxStderrTail;
            while (cut < tail->text.size() && (static_cast<unsigned char>(tail->text[cut]) & 0xC0) == 0x80)
                ++cut;
            tail->text.erase(0, cut);
        }
    }
}

}  // namespace

}  // namespace velmoran::mcp_stdio
