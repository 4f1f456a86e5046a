#include "framework/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <algorithm>

#include "base/panic.h"
#include "base/thread_entry.h"
#include "log/log.h"

namespace velmoran::framework {

namespace asio = boost::asio;

namespace {

// Enough workers for a few concurrent sockets and timers; the waiting work goes to the blocking pool.
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;
// The workers' scheduling hint. With any other value Asio wakes an idle worker for every handler a
// worker queues, though the queuing worker runs it itself a moment later; a request that passes a few
// handlers (accept, read, write, a timer) then paid a wake-up and a move to another core at each. With
// 1, what a worker queues stays on it, and the other workers take what comes from other threads (the
// IPC thread, the blocking pool, the HTTP driver). Every worker still runs the loop, and the loop still
// locks: work that waits belongs on the blocking pool anyway.
constexpr int kWorkerHint = 1;
// An idle blocking thread ends after this long, so a burst of file work leaves no crowd of threads.
constexpr auto kBlockingIdleLimit = std::chrono::seconds(30);

// Marks the workers' loop: a service that does nothing but be there.
class WorkerLoopMark final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit WorkerLoopMark(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

asio::execution_context::id WorkerLoopMark::id;

// After the IPC thread runs out of calls it keeps looking for the next one this long before it sleeps:
// a page or a tool that waits for each answer sends its next call soon after, and waking a sleeping
// thread costs more than the call itself (tens of microseconds on a loaded or virtual machine). Bounded,
// so an idle app sleeps.
constexpr auto kIpcAwakeFor = std::chrono::microseconds(100);

using Steady = std::chrono::steady_clock;

// Runs the context until it is stopped; whenever it has run out of handlers, it looks for the next one
// for up to `awake` before it sleeps in the context. It gives the processor away between looks: the
// caller about to send that next one may be queued on this same processor, and a thread that only
// spins would keep it waiting there until the spin ends.
void run_awake_first(asio::io_context& context, std::chrono::nanoseconds awake) {
    while (!context.stopped()) {
        // Sleeps until a handler has run (none when the context stopped).
        if (context.run_one() == 0) continue;
        auto until = Steady::now() + awake;
        while (!context.stopped()) {
            if (context.poll_one() > 0) {
                until = Steady::now() + awake;
                continue;
            }
            if (Steady::now() >= until) break;
            std::this_thread::yield();
        }
    }
}

void run_context(asio::io_context& context, std::string_view what,
                 std::chrono::nanoseconds awake = std::chrono::nanoseconds(0)) {
    for (;;) {
        try {
            if (awake.count() > 0)
                run_awake_first(context, awake);
            else
                context.run();
            return;
        } catch (const std::exception& e) {
            // A handler that throws must not take the thread down with it.
            log::error("velmoran_lib::runtime", "{} handler failed: {}", what, e.what());
            report_exception(std::current_exception());
        } catch (...) {
            log::error("velmoran_lib::runtime", "{} handler failed", what);
            report_exception(std::current_exception());
        }
    }
}

}  // namespace

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] {
        velmoran::threads::enter("blocking");
        work();
    }).detach();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, kBlockingIdleLimit, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --threads_;
    ended_.notify_all();
}

void BlockingPool::stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

Runtime::Runtime(Options options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      ipc_(std::make_unique<asio::io_context>(1)),
      workers_(std::make_unique<asio::io_context>(kWorkerHint)) {
    ipc_guard_.emplace(asio::make_work_guard(*ipc_));
    workers_guard_.emplace(asio::make_work_guard(*workers_));
    asio::make_service<WorkerLoopMark>(*workers_);
    unsigned workers = options.workers;
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
    ipc_thread_ = std::thread([this] {
        velmoran::threads::enter("ipc");
        run_context(*ipc_, "ipc", kIpcAwakeFor);
    });
    ipc_thread_id_ = ipc_thread_.get_id();
    for (unsigned i = 0; i < workers; ++i)
        worker_threads_.emplace_back([this] {
            velmoran::threads::enter("worker");
            run_context(*workers_, "worker");
        });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::at_stop(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    stop_hooks_.push_back(std::move(hook));
}

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(hooks_mutex_);
            hooks.swap(stop_hooks_);
        }
        for (auto& hook : hooks)
            hook();
        ipc_guard_.reset();
        workers_guard_.reset();
        ipc_->stop();
        workers_->stop();
        if (ipc_thread_.joinable()) ipc_thread_.join();
        for (auto& t : worker_threads_)
            if (t.joinable()) t.join();
        // Blocking jobs still running post their results to the stopped contexts, which only queue them.
        pool_.stop();
        clock_->drop_sleepers();
        // Handlers still queued hold calls and coroutine frames; destroying them here, while the states
        // they refer to still exist, answers those calls with the fixed rejection of a dropped reply.
        workers_.reset();
        ipc_.reset();
    });
}

namespace {

// An exception that left a task nobody waits for: a panic the app survives.
void log_task_failure(std::exception_ptr error) {
    report_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("velmoran_lib::runtime", "task failed: {}", e.what());
    } catch (...) {
        log::error("velmoran_lib::runtime", "task failed");
    }
}

}  // namespace

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(*workers_, std::move(task), [](std::exception_ptr error) {
        if (error) log_task_failure(error);
    });
}

struct TaskHandle::State {
    explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    std::mutex mutex;
    // The task's strand, only for as long as the task's completion handler exists: a strand must not
    // outlive the io_context it came from, and a handle may be kept after the runtime has stopped. The
    // same goes for what asio keeps in the signal's slot.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    // Touched only on the strand: a cancellation signal is not safe to emit from another thread.
    asio::cancellation_signal stop;
    std::atomic<bool> ended{false};
    std::atomic<bool> aborted{false};

    // Held by the task's completion handler: when the handler goes, whether it ran or was dropped with
    // the io_context, the handle lets go of the strand.
    struct Release {
        std::shared_ptr<State> state;
        ~Release() {
            if (!state) return;
            std::lock_guard lock(state->mutex);
            state->strand.reset();
            // The handler asio put in the signal's slot holds a copy of the strand too.
            state->stop.slot().clear();
        }
    };
};

void TaskHandle::abort() const {
    if (!state_ || state_->ended.load()) return;
    state_->aborted.store(true);
    std::lock_guard lock(state_->mutex);
    if (!state_->strand) return;
    asio::post(*state_->strand, [state = state_] {
        if (!state->ended.load()) state->stop.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::ended() const {
    return !state_ || state_->ended.load();
}

TaskHandle Runtime::spawn_abortable(asio::awaitable<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>(workers_->get_executor());
    auto state = handle.state_;
    auto strand = *state->strand;
    auto release = std::make_shared<TaskHandle::State::Release>();
    release->state = state;
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(state->stop.slot(), [state, release](std::exception_ptr error) {
            state->ended.store(true);
            if (error && !state->aborted.load()) log_task_failure(error);
        }));
    return handle;
}

bool is_worker_loop(asio::execution_context& context) {
    return asio::has_service<WorkerLoopMark>(context);
}

}  // namespace velmoran::framework
