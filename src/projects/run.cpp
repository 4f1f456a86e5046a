#include "projects/run.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cmath>
#include <variant>

#include "base/race.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "proc/tree.h"
#include "relay/buffer.h"

namespace velmoran::project_run {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using proc_guard::ExitStatus;
using proc_guard::Process;

namespace {

// How often the exit is looked for when the system gives no process handle to wait on.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

// A run owns its child until the run has decided how it ended. A run left part-way (an exception, its
// task dropped when the runtime stops) still ends the whole tree, on the blocking pool.
class TreeOwner {
public:
    TreeOwner(framework::BlockingPool& pool, std::shared_ptr<Process> process)
        : pool_(&pool), process_(std::move(process)) {}
    TreeOwner(const TreeOwner&) = delete;
    TreeOwner& operator=(const TreeOwner&) = delete;
    ~TreeOwner() {
        if (!process_) return;
        pool_->submit([process = std::move(process_)] { proc_guard::kill_process_tree(*process); });
    }
    Process& process() { return *process_; }
    std::shared_ptr<Process> take() { return std::move(process_); }

private:
    framework::BlockingPool* pool_;
    std::shared_ptr<Process> process_;
};

struct Streams {
    std::array<stream_descriptor, 2> pipes;  // standard output, standard error
    std::optional<stream_descriptor> exit;   // readable once the child has ended (a pidfd)
};

struct RunState {
    KeptOutput kept;
    const framework::Channel* channel;
};

// Handles one chunk read from either pipe: sent on its own first, then kept.
void push_output(RunState& state, std::string_view chunk) {
    (void)state.channel->send_json(relay::json_string(utf8::lossy(chunk)));
    state.kept.push(chunk);
}

bool would_block(const boost::system::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

// The finish branch: both pipes read to their ends, then the exit. A pipe with data is read without a
// wait, and each round starts at the other pipe, so a flood on one never starves the other.
asio::awaitable<std::optional<ExitStatus>> read_to_exit(Streams& streams, RunState& state, Process& process) {
    std::array<bool, 2> open{true, true};
    std::array<std::array<char, kReadBytes>, 2> buffers;
    std::size_t first = 0;
    while (open[0] || open[1]) {
        bool progressed = false;
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t i = (first + k) % 2;
            if (!open[i]) continue;
            boost::system::error_code error;
            const std::size_t n = streams.pipes[i].read_some(asio::buffer(buffers[i]), error);
            if (error && would_block(error)) continue;
            progressed = true;
            // End of stream, or a failed read: either way nothing more comes from this pipe.
            if (error || n == 0) {
                open[i] = false;
                streams.pipes[i].close(error);
                continue;
            }
            push_output(state, std::string_view(buffers[i].data(), n));
        }
        first ^= 1;
        if (progressed) continue;
        if (open[0] && open[1])
            co_await race(streams.pipes[0].async_wait(stream_descriptor::wait_read, asio::use_awaitable),
                          streams.pipes[1].async_wait(stream_descriptor::wait_read, asio::use_awaitable));
        else
            co_await streams.pipes[open[0] ? 0 : 1].async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    }
    if (streams.exit) {
        co_await streams.exit->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!process.peek()) {
            timer.expires_after(kExitLookInterval);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return process.wait();
}

Result<Streams> open_streams(const asio::any_io_executor& executor, proc_guard::Child& child) {
    Streams streams{{stream_descriptor(executor), stream_descriptor(executor)}, std::nullopt};
    std::array<UniqueFd*, 2> fds{&child.stdout_pipe, &child.stderr_pipe};
    for (std::size_t i = 0; i < 2; ++i) {
        boost::system::error_code error;
        streams.pipes[i].assign(fds[i]->get(), error);
        if (error) return fail(std::string(no_output_error()));
        fds[i]->release();
        streams.pipes[i].non_blocking(true, error);
        if (error) return fail(std::string(no_output_error()));
    }
    // The child is ours and unreaped, so its number still names it.
    UniqueFd exit_handle(proc_tree::pidfd_open(child.process->id()));
    if (exit_handle) {
        boost::system::error_code error;
        streams.exit.emplace(executor);
        streams.exit->assign(exit_handle.get(), error);
        if (error)
            streams.exit.reset();
        else
            exit_handle.release();
    }
    return streams;
}

proc_guard::Command run_command(const RunSettings& settings, std::string_view line) {
    auto command = proc_guard::shell_command(line);
    command.cwd = settings.folder.string();
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    // A session of its own: a hang-up or a signal meant for the app's terminal never reaches the run.
    command.new_session = true;
    command.env["CI"] = "1";
    command.env["NO_COLOR"] = "1";
    command.env["PYTHONUNBUFFERED"] = "1";
    command.env["PYTHONIOENCODING"] = "utf-8";
    for (const auto& [name, value] : settings.extra_env)
        command.env[name] = value;
    return command;
}

}  // namespace

std::string_view no_output_error() {
    return "no output";
}

std::chrono::seconds time_limit(std::optional<std::uint64_t> timeout_secs) {
    if (!timeout_secs) return std::chrono::seconds(kDefaultTimeoutSecs);
    return std::chrono::seconds(std::min(*timeout_secs, kMaxTimeoutSecs));
}

double rounded_seconds(std::chrono::steady_clock::duration elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    return std::round(seconds * 10) / 10;
}

void KeptOutput::push(std::string_view chunk) {
    if (!cut_ && head_.size() + chunk.size() <= kKeptBytes) {
        head_.append(chunk);
        return;
    }
    if (!cut_) {
        // The first cut: the head keeps its first half, the ring starts from what followed it. Both
        // parts together exceed a half, so the ring is full at once.
        cut_ = true;
        ring_.assign(kKeptHalf, '\0');
        ring_append(std::string_view(head_).substr(kKeptHalf));
        head_.resize(kKeptHalf);
        head_.shrink_to_fit();
    }
    ring_append(chunk);
}

void KeptOutput::ring_append(std::string_view bytes) {
    if (bytes.size() >= kKeptHalf) bytes = bytes.substr(bytes.size() - kKeptHalf);
    const std::size_t first = std::min(bytes.size(), kKeptHalf - next_);
    ring_.replace(next_, first, bytes.substr(0, first));
    ring_.replace(0, bytes.size() - first, bytes.substr(first));
    next_ = (next_ + bytes.size()) % kKeptHalf;
}

std::string KeptOutput::take() {
    std::string out = std::move(head_);
    out.reserve(out.size() + ring_.size());
    out.append(ring_, next_);
    out.append(ring_, 0, next_);
    *this = KeptOutput{};
    return out;
}

asio::awaitable<void> kill_process_tree(framework::Runtime& runtime, std::shared_ptr<Process> process) {
    return runtime.blocking([process = std::move(process)] {
        if (process) proc_guard::kill_process_tree(*process);
    });
}

asio::awaitable<Result<RunResult>> run_command_line(framework::Runtime& runtime, framework::Clock& clock,
                                                    RunSettings settings, StopSignal stop,
                                                    framework::Channel output) {
    const std::string_view line = white_space::trim(settings.command_line);
    if (line.empty() || line.size() > kMaxCommandBytes || line.find('\0') != std::string_view::npos)
        co_return fail(std::string(kBadCommandText));

    const auto started = clock.steady_now();
    auto child = proc_guard::spawn_guarded(run_command(settings, line));
    if (!child) co_return fail(fmt::format("The command couldn't start: {}", child.error().message));
    TreeOwner owner(runtime.pool(), child->process);
    CO_TRY_LET(streams, open_streams(co_await asio::this_coro::executor, *child));

    RunState state{{}, &output};
    // A stop that came first, and a limit of nothing, end the run before it reads anything: the race
    // would let a quick command's exit win over them.
    std::variant<std::optional<ExitStatus>, std::monostate, std::monostate> outcome;
    if (stop.should_stop())
        outcome.emplace<2>();
    else if (settings.limit.count() == 0)
        outcome.emplace<1>();
    else
        outcome = co_await race(
            read_to_exit(streams, state, owner.process()),
            clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(settings.limit)), stop.wait());

    RunResult result;
    if (outcome.index() == 0) {
        const auto& status = std::get<0>(outcome);
        // A shell ended by a signal has no exit code.
        if (status && status->signal == 0) result.exit_code = status->code;
        (void)owner.take();
    } else {
        result.timed_out = outcome.index() == 1;
        result.stopped = outcome.index() == 2;
        // What is still in the pipes now belongs to no one: the tree goes first, then the result.
        co_await kill_process_tree(runtime, owner.take());
    }
    result.cut = state.kept.cut();
    std::string kept = state.kept.take();
    result.output = utf8::is_valid(kept) ? std::move(kept) : utf8::lossy(kept);
    result.seconds = rounded_seconds(clock.steady_now() - started);
    co_return result;
}

}  // namespace velmoran::project_run
