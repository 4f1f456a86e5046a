#include "projects/terminals.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/thread_entry.h"
#include "proc/tree.h"
#include "relay/buffer.h"

namespace velmoran::project_term {

struct Access {
    static auto& table(const Terminals& terms) { return *terms.table_; }
    static std::weak_ptr<Terminals::Table> weak(const Terminals& terms) { return terms.table_; }
};

namespace {

// How long a release waits for the session's processes to go after SIGKILL.
constexpr auto kSessionKillWait = std::chrono::seconds(5);

std::string limit_text() {
    return fmt::format("{} terminals are open already: close one first.", kMaxTerminals);
}

std::string last_os_error() {
    return os_error_text(errno);
}

struct Pty {
    UniqueFd controller;
    UniqueFd follower;
};

// Both ends close on exec, so no other child ever holds the terminal open.
Result<Pty> open_pty(WindowSize size) {
    Pty pty;
    pty.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.controller) return fail(last_os_error());
    if (::grantpt(pty.controller.get()) != 0 || ::unlockpt(pty.controller.get()) != 0) return fail(last_os_error());
    char name[128];
    if (::ptsname_r(pty.controller.get(), name, sizeof name) != 0) return fail(last_os_error());
    pty.follower.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.follower) return fail(last_os_error());
    termios modes{};
    if (::tcgetattr(pty.follower.get(), &modes) != 0) return fail(last_os_error());
    modes.c_iflag |= IUTF8;
    if (::tcsetattr(pty.follower.get(), TCSANOW, &modes) != 0) return fail(last_os_error());
    winsize window{size.rows, size.cols, 0, 0};
    if (::ioctl(pty.controller.get(), TIOCSWINSZ, &window) != 0) return fail(last_os_error());
    return pty;
}

bool executable_file(const char* path) {
    return path != nullptr && path[0] == '/' && ::access(path, X_OK) == 0 &&
           std::filesystem::is_regular_file(std::filesystem::path(path));
}

// Ends every process of the shell's session, the jobs in groups of their own included, then the shell,
// reaped last: until then the session's number can't be given to anyone else.
void end_session(proc_guard::Process& shell) {
    const pid_t session = shell.id();
    {
        proc_tree::Sweep sweep;
        sweep.collect([session](const proc_tree::ProcessInfo& info) {
            return info.session == session && info.pid != session;
        });
        sweep.kill_all();
        sweep.wait_gone(kSessionKillWait);
    }
    proc_guard::kill_process_tree(shell);
}

// Every release of an entry goes through here, under the table's lock.
void release(Terminal& terminal) {
    if (terminal.shell) end_session(*terminal.shell);
    if (terminal.fds) {
        const std::uint64_t one = 1;
        (void)!::write(terminal.fds->released.get(), &one, sizeof one);
    }
    terminal = Terminal{};
}

bool send_output(const framework::Channel& events, const std::string& text) {
    if (text.empty()) return true;
    return static_cast<bool>(events.send_json("{\"kind\":\"output\",\"text\":" + relay::json_string(text) + "}"));
}

}  // namespace

WindowSize clamp_size(std::uint16_t cols, std::uint16_t rows) {
    return {std::clamp(rows, kMinRows, kMaxRows), std::clamp(cols, kMinCols, kMaxCols)};
}

Terminals::Terminals() : table_(std::make_shared<Table>()) {}

Terminals::~Terminals() {
    close_all(*this);
}

std::size_t Terminals::open_count() const {
    std::lock_guard lock(table_->mutex);
    return table_->entries.size();
}

void reader_loop(ReaderFds& fds, const framework::Channel& events) {
    using Clock = std::chrono::steady_clock;
    relay::RelayBuffer pending;
    char buffer[kReadBytes];
    bool released = false;
    // The text read but not sent yet, and when it must go.
    std::string batch;
    Clock::time_point due;
    Clock::time_point last_read = Clock::now() - kQuietGap;
    auto send_batch = [&] {
        const bool sent = send_output(events, batch);
        batch.clear();
        return sent;
    };
    for (;;) {
        pollfd wait[2] = {{fds.output.get(), POLLIN, 0}, {fds.released.get(), POLLIN, 0}};
        const nfds_t count = released ? 1 : 2;
        // Once released, what the terminal still holds is taken without waiting; a batch waits no longer
        // than its time; otherwise a look without waiting comes first, which tells output that was
        // already there (a stream) from output the reader waited for (perhaps the echo of a key).
        int timeout = 0;
        if (!released && !batch.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        int ready = ::poll(wait, count, timeout);
        bool waited = false;
        if (ready == 0 && !released && batch.empty()) {
            waited = true;
            ready = ::poll(wait, count, -1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!released && (wait[1].revents & POLLIN)) {
            released = true;
            continue;
        }
        if (ready == 0) {
            if (released) break;  // released, and nothing left
            if (!send_batch()) break;
            continue;
        }
        if (wait[0].revents == 0) continue;
        const ssize_t n = ::read(fds.output.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // EIO: every holder of the other side has gone.
        if (n <= 0) break;
        const auto now = Clock::now();
        const bool quiet = fds.typed.exchange(false) || (waited && now - last_read >= kQuietGap);
        last_read = now;
        const bool first = batch.empty();
        batch += pending.push(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (batch.empty()) continue;
        // After input or a pause the text goes at once. Otherwise the batch fills for as long as more is
        // ready to read; only a wait past its time ends it before it is full.
        if (quiet) {
            if (!send_batch()) break;
            continue;
        }
        if (first) due = now + kBatchWait;
        if (batch.size() >= kBatchBytes && !send_batch()) break;
    }
    // What was gathered goes before the end (after a failed send the batch is already empty).
    (void)send_batch();
    (void)events.send_json(R"({"kind":"exit"})");
}

std::string choose_shell() {
    if (const char* shell = std::getenv("SHELL"); executable_file(shell)) return shell;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && executable_file(entry->pw_shell))
        return entry->pw_shell;
    return "/bin/sh";
}

Result<void> check_room(const Terminals& terms) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    if (table.entries.size() >= kMaxTerminals) return fail(limit_text());
    return {};
}

Result<std::string> open_terminal(Terminals& terms, const std::string& project, const std::filesystem::path& folder,
                                  std::uint16_t cols, std::uint16_t rows, framework::Channel events) {
    auto pty = open_pty(clamp_size(cols, rows));
    if (!pty) return fail(fmt::format("The terminal couldn't open: {}", pty.error().message));

    proc_guard::Command command;
    command.program = choose_shell();
    command.cwd = folder.string();
    command.env["TERM"] = "xterm-256color";
    command.terminal_fd = pty->follower.get();
    auto child = proc_guard::spawn_guarded(std::move(command));
    pty->follower.reset();
    if (!child) return fail(fmt::format("The shell couldn't start: {}", child.error().message));
    Terminal terminal{project, {}, std::make_shared<ReaderFds>(), child->process};
    auto failed = [&terminal](std::string text) {
        release(terminal);
        return fail(std::move(text));
    };
    UniqueFd input(::fcntl(pty->controller.get(), F_DUPFD_CLOEXEC, 0));
    if (!input) return failed(last_os_error());
    terminal.fds->released.reset(::eventfd(0, EFD_CLOEXEC));
    if (!terminal.fds->released) return failed(last_os_error());
    terminal.fds->output = std::move(pty->controller);
    const std::string id = "t" + hex::random(6);

    auto& table = Access::table(terms);
    {
        std::lock_guard lock(table.mutex);
        // Another open may have filled the table while this one started its shell.
        if (table.entries.size() >= kMaxTerminals) return failed(limit_text());
        auto [sender, receiver] = input_channel();
        start_input_writer(std::move(receiver), std::move(input));
        terminal.input = std::move(sender);
        // Started under the lock: no release can have reaped the shell before the watcher holds it.
        start_exit_watcher(terminal.shell, [weak = Access::weak(terms), id] {
            auto held = weak.lock();
            if (!held) return;
            std::lock_guard lock(held->mutex);
            auto at = held->entries.find(id);
            if (at == held->entries.end()) return;
            release(at->second);
            held->entries.erase(at);
        });
        std::thread([fds = terminal.fds, events = std::move(events)] {
            velmoran::threads::enter("terminal output");
            reader_loop(*fds, events);
        }).detach();
        table.entries.emplace(id, std::move(terminal));
    }
    return id;
}

Result<void> write_terminal(Terminals& terms, std::string_view id, std::string data) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    auto at = table.entries.find(std::string(id));
    if (at == table.entries.end()) return fail(std::string(kClosedText));
    at->second.fds->typed = true;
    if (!at->second.input.send(std::move(data))) return fail(std::string(kClosedText));
    return {};
}

Result<void> resize_terminal(Terminals& terms, std::string_view id, std::uint16_t cols, std::uint16_t rows) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    auto at = table.entries.find(std::string(id));
    if (at == table.entries.end()) return fail(std::string(kClosedText));
    const WindowSize size = clamp_size(cols, rows);
    winsize window{size.rows, size.cols, 0, 0};
    if (::ioctl(at->second.fds->output.get(), TIOCSWINSZ, &window) != 0) return fail(last_os_error());
    return {};
}

void close_terminal(Terminals& terms, std::string_view id) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    auto at = table.entries.find(std::string(id));
    if (at == table.entries.end()) return;
    release(at->second);
    table.entries.erase(at);
}

std::vector<std::string> collect_terminal_ids(const Terminals& terms, std::string_view project) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    std::vector<std::string> ids;
    for (const auto& entry : table.entries)
        if (entry.second.project == project) ids.push_back(entry.first);
    return ids;
}

void close_for_project(Terminals& terms, std::string_view project) {
    for (const auto& id : collect_terminal_ids(terms, project))
        close_terminal(terms, id);
}

void close_all(Terminals& terms) {
    auto& table = Access::table(terms);
    std::lock_guard lock(table.mutex);
    for (auto& entry : table.entries)
        release(entry.second);
    table.entries.clear();
}

}  // namespace velmoran::project_term
