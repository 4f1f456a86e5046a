#include "projects/run.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <functional>
#include <variant>

#include "base/race.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "projects/child_output.h"
#include "relay/buffer.h"

namespace velmoran::project_run {

namespace asio = boost::asio;
using proc_guard::ExitStatus;
using proc_guard::Process;

namespace {

struct RunState {
    KeptOutput kept;
    const framework::Channel* channel;
};

// Handles one chunk read from either pipe: sent on its own first, then kept.
void push_output(RunState& state, std::string_view chunk) {
    (void)state.channel->send_json(relay::json_string(utf8::lossy(chunk)));
    state.kept.push(chunk);
}

proc_guard::Command run_command(const RunSettings& settings, std::string_view line) {
    auto command = piped_shell_command(settings.folder, line);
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
    if (!child) co_return fail(start_error(child.error().message));
    TreeOwner owner(runtime.pool(), child->process);
    CO_TRY_LET(streams, open_streams(co_await asio::this_coro::executor, *child, no_output_error()));

    RunState state{{}, &output};
    const std::function<void(std::string_view)> push = [&state](std::string_view chunk) {
        push_output(state, chunk);
    };
    // A stop that came first, and a limit of nothing, end the run before it reads anything: the race
    // would let a quick command's exit win over them.
    std::variant<std::optional<ExitStatus>, std::monostate, std::monostate> outcome;
    if (stop.should_stop())
        outcome.emplace<2>();
    else if (settings.limit.count() == 0)
        outcome.emplace<1>();
    else
        outcome = co_await race(
            read_to_exit(streams, owner.process(), push),
            clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(settings.limit)),
            stop.wait());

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
