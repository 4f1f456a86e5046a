#include "runtime/check.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "proc/tree.h"
#include "runtime/failure.h"

namespace velmoran::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What a version check keeps of each output; an engine that says more has said enough.
constexpr std::size_t kMaxOutputBytes = 1 << 20;
// How often the check looks for the exit when the system gives no process handle to wait on.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

bool contains_version(const std::string& text) {
    // Only ASCII letters matter: the word sought is ASCII, and no other byte lower-cases into one of its
    // letters, so replacing invalid UTF-8 first would change nothing.
    std::string lowered = text;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered.find("version") != std::string::npos;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

proc_guard::Command engine_command(const fs::path& exe, const fs::path& build_folder,
                                   std::vector<std::string> args) {
    proc_guard::Command command;
    command.program = exe.string();
    command.args = std::move(args);
    const fs::path folder = exe.parent_path();
    command.cwd = folder.empty() ? std::string(".") : folder.string();
    std::string search = fmt::format("{}:{}", folder.empty() ? "." : folder.string(), build_folder.string());
    if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
        search = fmt::format("{}:{}", search, inherited);
    command.env["LD_LIBRARY_PATH"] = std::move(search);
    return command;
}

Result<void> check_engine_version(const fs::path& exe, const fs::path& build_folder,
                                  std::chrono::milliseconds limit) {
    auto command = engine_command(exe, build_folder, {"--version"});
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    const auto deadline = Clock::now() + limit;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) return fail(engine_blocked_message(kCheckFailedPrefix, child.error()));
    proc_guard::Process& process = *child->process;

    // The child is ours and not yet reaped, so its number still names it.
    UniqueFd exit_handle(proc_tree::pidfd_open(process.id()));
    std::array<UniqueFd*, 2> pipes = {&child->stdout_pipe, &child->stderr_pipe};
    std::array<std::string, 2> output;
    bool exited = false;

    // Both pipes are drained at once: an engine that fills one while we wait on the other would stall.
    while (pipes[0]->get() >= 0 || pipes[1]->get() >= 0 || !exited) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            proc_guard::kill_process_tree(process);
            return fail("The downloaded llama.cpp engine didn't respond");
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        for (auto* pipe : pipes)
            if (pipe->get() >= 0) fds[count++] = {pipe->get(), POLLIN, 0};
        const bool wait_on_handle = exit_handle && !exited;
        if (wait_on_handle) fds[count++] = {exit_handle.get(), POLLIN, 0};
        int timeout = left;
        if (!exit_handle && !exited)
            timeout = std::min<int>(timeout, static_cast<int>(kExitLookInterval.count()));
        if (::poll(fds.data(), count, timeout) < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            proc_guard::kill_process_tree(process);
            return fail(engine_blocked_message(kCheckFailedPrefix, Error(os_error_text(code))));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (wait_on_handle && fds[i].fd == exit_handle.get()) {
                exited = true;
                continue;
            }
            const std::size_t which = fds[i].fd == pipes[0]->get() ? 0 : 1;
            char buffer[16384];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int code = errno;
                proc_guard::kill_process_tree(process);
                return fail(engine_blocked_message(kCheckFailedPrefix, Error(os_error_text(code))));
            }
            if (n == 0) {
                pipes[which]->reset();
                continue;
            }
            const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, output[which].size());
            output[which].append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
        if (!exit_handle && !exited) exited = process.try_wait().has_value();
    }

    const proc_guard::ExitStatus status = process.wait();
    const std::optional<int> code = status.signal == 0 ? std::optional<int>(status.code) : std::nullopt;
    // The loader's exit comes first: its message about a too old library names a "version" too.
    if (auto sentence = spawn_error_message(code)) return fail(std::move(*sentence));
    if (!contains_version(output[0] + output[1]))
        return fail("Unexpected output from llama-server --version");
    return {};
}

}  // namespace velmoran::runtime
