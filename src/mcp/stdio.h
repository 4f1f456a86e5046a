// stdio.h: MCP servers that are local programs, spoken to one JSON message per line over the child's
// standard input and output. Requests to one server go one at a time, under a fair lock that also
// covers starting the child and its handshake.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "framework/runtime.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "proc/guard.h"

namespace velmoran::mcp_stdio {

using mcp::McpResult;

// The longest wait for the answer to "initialize", then for the answer to any later request.
struct Limits {
    std::chrono::milliseconds start = std::chrono::minutes(3);
    std::chrono::milliseconds answer = std::chrono::minutes(2);
};

// What the app gives every local server: the runtime whose blocking pool ends process trees (never
// on the async workers: a tree kill waits), the app's PATH, and the limits (tests shorten them).
struct Context {
    framework::Runtime* runtime = nullptr;
    std::optional<std::string> search_path;  // nothing: this process's PATH
    Limits limits;
};

// The bytes of standard-error output kept for the failure sentences, and the size of one read.
constexpr std::size_t kMaxStderrTail = 4000;
constexpr std::size_t kStderrChunk = 4096;
// One read of the child's standard output: a pipe's whole default capacity.
constexpr std::size_t kStdoutRead = 64u << 10;
// A failure sentence quotes this many of the last lines the server wrote to standard error.
constexpr std::size_t kQuotedStderrLines = 6;

class Process;
struct ExchangeOutcome;

class StdioServer {
public:
    // Starts nothing: the first request starts the program.
    static std::shared_ptr<StdioServer> create(std::string command, std::vector<std::string> args,
                                               std::map<std::string, std::string> env, Context context);
    ~StdioServer();
    StdioServer(const StdioServer&) = delete;
    StdioServer& operator=(const StdioServer&) = delete;

    // Sends one request and returns its result, starting (or restarting) the program first as needed.
    // Fails with a sentence only. The caller may abandon it at any await.
    boost::asio::awaitable<McpResult<json::Value>> request(std::string method, json::Value params);

    // The "The server stopped" sentence, quoting the last lines of the current child's standard error.
    std::string stopped_text(std::string_view cause) const;
    std::string stderr_tail() const;

    // The started and initialised child's process id; 0 when none runs.
    std::uint32_t pid() const { return pid_.load(); }
    // Set while a request is in flight; found set, it means an earlier request was abandoned.
    bool busy() const { return busy_.load(); }

    // The app's exit path: forgets the running child and ends its whole process tree, held by its
    // pidfd, so a number the kernel gave to a stranger is never signalled. Blocks until the tree is
    // gone: call it on a blocking thread.
    void shutdown();

    struct Tail;  // the standard-error tail, shared with the child's reader task

private:
    StdioServer(std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
                Context context);

    // The request once the lock is held, on the server's strand.
    boost::asio::awaitable<McpResult<json::Value>> serve(std::string method, json::Value params);
    boost::asio::awaitable<McpResult<void>> ensure_started();
    // Writes the request and reads up to its answer, for at most `limit`.
    boost::asio::awaitable<ExchangeOutcome> exchange(Process& process, std::string_view method,
                                                     const json::Value& params,
                                                     std::chrono::milliseconds limit);
    void forget_child();
    boost::asio::awaitable<void> settle_stderr();
    // Ends the child and its tree on the blocking pool and waits for that.
    boost::asio::awaitable<void> release(std::unique_ptr<Process> process);

    const std::string command_;
    const std::vector<std::string> args_;
    const std::map<std::string, std::string> env_;
    const Context context_;

    std::shared_ptr<Tail> tail_;
    // Every wait on the child's pipes and its answer limit runs here, so a request's write, its read
    // and the limit's timer take turns on one strand without posting to one another.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    AsyncMutex process_lock_;
    std::unique_ptr<Process> process_;  // under process_lock_
    // The child the exit path may end without the lock: the slot's child, held by its pidfd.
    std::mutex exit_mutex_;
    std::shared_ptr<proc_guard::Process> exit_child_;
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::uint32_t> pid_{0};
    std::atomic<bool> busy_{false};
};

}  // namespace velmoran::mcp_stdio
