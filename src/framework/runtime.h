// runtime.h: the threads every command runs on.
//
// - the IPC thread: one serial thread that runs synchronous commands in arrival order, so they keep
//   their order without ever running on the window's main thread;
// - the async workers: an io_context on 2 to 4 threads where task commands, sockets and timers live;
// - the blocking pool: threads that grow on demand for work that waits (curl, SQLite, files, keychain),
//   reached from a task with `co_await runtime.blocking(fn)`.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/once.h"
#include "framework/clock.h"

namespace velmoran::framework {

// Threads that run jobs which wait on something outside the process. A job never waits for a free
// thread: when none is idle a new one starts; a thread idle for a while ends.
class BlockingPool {
public:
    BlockingPool() = default;
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::function<void()> job);
    // Runs the queued jobs to the end, then joins every thread; later submits are dropped.
    void stop();
    std::size_t threads() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// A task that can be stopped from outside: abort() ends it at its next suspension point (its awaited
// operation completes as cancelled and the exception unwinds it). A no-op once the task has ended, and
// for a handle that holds no task. Callable from any thread.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool ended() const;

private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    struct Options {
        // Async worker threads; 0 picks by the machine, between 2 and 4.
        unsigned workers = 0;
        // The clock that sleep_for waits on; the system clock when empty.
        std::shared_ptr<Clock> clock;
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Ends the IPC thread and the workers after what they run now, then the blocking pool. Idempotent.
    void stop();
    // Runs `hook` first thing in stop(), while the threads still run: for a task that lives as long as
    // the app and waits on something of its own, so that it ends rather than outliving the runtime.
    void at_stop(std::function<void()> hook);

    boost::asio::any_io_executor ipc_executor() { return ipc_->get_executor(); }
    boost::asio::any_io_executor executor() { return workers_->get_executor(); }
    std::thread::id ipc_thread_id() const { return ipc_thread_id_; }
    unsigned worker_count() const { return static_cast<unsigned>(worker_threads_.size()); }
    BlockingPool& pool() { return pool_; }
    Clock& clock() { return *clock_; }

    // Queues f on the IPC thread behind everything queued before it.
    template <class F>
    void post_ipc(F&& f) {
        boost::asio::post(*ipc_, std::forward<F>(f));
    }

    // Starts a coroutine on the workers; nobody waits for it. An exception that leaves it is logged.
    void spawn(boost::asio::awaitable<void> task);
    // The same, for a task that someone may stop: it runs on a strand of the workers, where the stop is
    // delivered too. A task that ends by being aborted is not logged as failed.
    TaskHandle spawn_abortable(boost::asio::awaitable<void> task);

    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) { return clock_->sleep_for(span); }

    // Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's result;
    // an exception thrown by f is rethrown in the coroutine.
    template <class F>
    auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto done = start_blocking(std::move(f));
        auto held = co_await std::move(done);
        if constexpr (!std::is_void_v<R>) co_return std::move(*held);
    }

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    template <class F>
    using BlockingHeld = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                            std::invoke_result_t<F&>>;

    // The initiation of a blocking job. It is a named type handed to async_initiate outside any coroutine:
    // g++ 12 destroys a capturing lambda passed straight into a co_await expression twice, which freed
    // whatever the job had captured by value a second time.
    template <class F>
    struct StartBlocking {
        BlockingPool* pool;
        F job;

        template <class Handler>
        void operator()(Handler handler) {
            using Held = BlockingHeld<F>;
            const PostOnce<Handler> complete(std::move(handler));
            pool->submit([f = std::move(job), complete]() mutable {
                std::exception_ptr error;
                std::optional<Held> value;
                try {
                    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                        f();
                        value.emplace();
                    } else {
                        value.emplace(f());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                complete(error, std::move(value));
            });
        }
    };

    template <class F>
    auto start_blocking(F f) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<BlockingHeld<F>>)>(
            StartBlocking<F>{&pool_, std::move(f)}, boost::asio::use_awaitable);
    }

    std::shared_ptr<Clock> clock_;
    BlockingPool pool_;
    std::unique_ptr<boost::asio::io_context> ipc_;
    std::unique_ptr<boost::asio::io_context> workers_;
    std::optional<Guard> ipc_guard_;
    std::optional<Guard> workers_guard_;
    std::thread ipc_thread_;
    std::thread::id ipc_thread_id_;
    std::vector<std::thread> worker_threads_;
    std::once_flag stopped_;
    std::mutex hooks_mutex_;
    std::vector<std::function<void()>> stop_hooks_;
};

// True when `context` is the loop of a Runtime's async workers. Such a loop runs as long as its runtime
// and is stopped only after the runtime's stop hooks, so work that has to be kept going by a loop (the
// sockets of a library's transfers) may live on it; a loop of a caller's own may stop whenever it runs
// out of work.
bool is_worker_loop(boost::asio::execution_context& context);

}  // namespace velmoran::framework
