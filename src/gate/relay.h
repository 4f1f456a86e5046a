// relay.h: where the gate's connections run once accepted, and how a tunnel's bytes cross it.
//
// The app's async workers keep what they queue on the worker that queued it, so tunnels accepted there
// would pile up on one thread. The gate has threads of its own instead, one io_context each, and deals
// its tunnels out to them; a connection lives on one thread at a time, so it needs no strand. The relay moves
// bytes from socket to socket through a pipe with splice(2): they never enter this process's memory, and the
// pipe's pages are the kernel's.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "gate/head.h"

namespace velmoran::gate {

// One buffer per direction when a tunnel has to be copied (no pipe could be had).
inline constexpr std::size_t kRelayBuffer = 8192;
// What one splice moves at most: a pipe's default capacity.
inline constexpr std::size_t kSplicePiece = 65536;

// Threads that each run an io_context of their own. A connection is placed on them round robin.
class RelayThreads {
public:
    // `count` threads, at least one; 0 picks one per processor, at most kMaxThreads.
    explicit RelayThreads(unsigned count = 0);
    ~RelayThreads();
    RelayThreads(const RelayThreads&) = delete;
    RelayThreads& operator=(const RelayThreads&) = delete;

    static constexpr unsigned kMaxThreads = 16;

    // The executor of the next thread in turn. Safe from any thread.
    boost::asio::any_io_executor next();
    // The first thread's executor.
    boost::asio::any_io_executor home() { return contexts_.front()->get_executor(); }
    std::size_t size() const { return contexts_.size(); }

    // Ends the threads after the handlers they run now. What is still queued (connections, and results
    // of lookups that come back later) stays in its context until this object goes, so the contexts
    // must outlive whatever may still post to them. Idempotent.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
    std::once_flag stopped_;
};

enum class RelayMode {
    // through a pipe per direction, copying through a buffer where no pipe can be had
    Splice,
    // through a buffer per direction
    Copy,
};

// The whole of `bytes`, however many writes it takes; a write that takes nothing fails (throws).
boost::asio::awaitable<void> write_all(Stream& to, std::string_view bytes);

// Relays both directions between `a` and `b`. A direction that reaches end of stream shuts down the
// other side's writing, so a half-closed exchange still gets its late answer; the relay ends when both
// directions have ended, or when either fails (which throws). Both sockets must run on the calling
// coroutine's thread and no other.
boost::asio::awaitable<void> relay(Stream& a, Stream& b, RelayMode mode = RelayMode::Splice);

}  // namespace velmoran::gate
