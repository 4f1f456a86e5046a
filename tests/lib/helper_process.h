// helper_process.h: starting shell_test_helper and reading what it prints, line by line.
#pragma once
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc/guard.h"
#include "support/temp_dir.h"

namespace velmoran::shell_test {

// Only a hung helper ever reaches it.
inline constexpr auto kHelperLimit = std::chrono::seconds(30);

// Runs one helper process with its input and output on pipes. Output is collected in buffer_ and
// handed out a line at a time; the caller ends the helper's input with close_input and collects
// its exit status with wait.
class Helper {
public:
    // Throws when the helper can't be started, so a constructed Helper has a child.
    explicit Helper(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
        proc_guard::Command command;
        command.program = VELMORAN_SHELL_HELPER;
        command.args = std::move(args);
        command.env = std::move(env);
        command.stdin_mode = proc_guard::Stdio::Pipe;
        command.stdout_mode = proc_guard::Stdio::Pipe;
        auto child = proc_guard::spawn(std::move(command));
        if (!child) throw std::runtime_error(child.error().message);
        child_ = std::move(*child);
    }

    // The next line without its line feed; nothing when the helper closed its output first.
    std::optional<std::string> line() {
        // The limit covers the whole call: output that trickles in without a line feed doesn't
        // extend it.
        auto until = std::chrono::steady_clock::now() + kHelperLimit;
        for (;;) {
            // One read can bring several lines. With "a\nb\n" buffered, this call returns "a" and
            // the next returns "b" without touching the pipe.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            pollfd p{child_.stdout_pipe.get(), POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(child_.stdout_pipe.get(), chunk, sizeof chunk);
            // Zero means the output was closed. Text after the last line feed stays in buffer_ and
            // is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads until line() gives nothing, so each line has the full limit to itself.
    std::vector<std::string> rest() {
        std::vector<std::string> out;
        while (auto l = line())
            out.push_back(*l);
        return out;
    }
    void close_input() { child_.stdin_pipe.reset(); }
    // Has no time limit. A helper that reads until its input closes, as a primary instance does,
    // needs close_input first.
    proc_guard::ExitStatus wait() { return child_.process->wait(); }

private:
    proc_guard::Child child_;
    std::string buffer_;
};

// What a program that ran to its end printed, and how it ended.
struct Finished {
    proc_guard::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `command` with both outputs captured and waits for it to end.
inline Finished run_to_end(proc_guard::Command command) {
    // These replace whatever modes the caller set in the command.
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) throw std::runtime_error(child.error().message);
    Finished finished;
    // Both pipes are watched together. Reading one to its end first could block the program for
    // good once the other pipe is full.
    pollfd p[2] = {{child->stdout_pipe.get(), POLLIN, 0}, {child->stderr_pipe.get(), POLLIN, 0}};
    std::string* into[2] = {&finished.out, &finished.err};
    auto until = std::chrono::steady_clock::now() + kHelperLimit;
    // A descriptor of -1 marks a finished stream: poll skips negative entries, and the loop ends
    // when both are done.
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe is reported here even without data, and the read below then returns 0
            // and retires it.
            if (p[i].fd < 0 || !p[i].revents) continue;
            char chunk[4096];
            ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
            if (n <= 0)
                p[i].fd = -1;
            else
                into[i]->append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Only a hung program is still writing here.
    if (p[0].fd >= 0 || p[1].fd >= 0) child->process->send_signal(SIGKILL);
    finished.status = child->process->wait();
    return finished;
}

using testing::TempDir;

}  // namespace velmoran::shell_test
