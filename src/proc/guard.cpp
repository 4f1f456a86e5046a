// guard.cpp: the spawner thread, the guard supervisor link, pidfd-backed children, tree kills.
#include "proc/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "base/os_error.h"
#include "base/thread_entry.h"
#include "proc/tree.h"

extern char** environ;

namespace velmoran::proc_guard {

struct Process::Token {};

namespace {

// How long a tree kill waits for SIGKILLed processes to be gone. Only a process stuck in an
// uninterruptible sleep takes longer, and shut-down must not hang on one.
constexpr auto kKillWait = std::chrono::seconds(10);
constexpr int kPidfdWait = 3;  // P_PIDFD, which older C library headers don't name
constexpr int kChildFailed = 127;
constexpr std::size_t kMaxExtraDescriptors = 4;  // descriptors beyond the three streams a child gets

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {info.si_status, 0};
    return {-1, info.si_status};
}

// ---- the spawner thread ----------------------------------------------------------------------
// Every child is forked here. PDEATHSIG is tied to the thread that forked the child, so this thread
// must never end: it is started once and left running until the process exits.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner;  // never destroyed, like its thread
        return *spawner;
    }

    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([&task] { task(); });
        }
        ready_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
            velmoran::threads::enter("proc spawner");
            loop();
        }).detach();
    }

    void loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

// ---- the reaper --------------------------------------------------------------------------------
// Children whose last handle was dropped while they still ran are reaped here when they end, so the
// app leaves no zombies behind. It waits on their pidfds only, never on "any child".
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(UniqueFd pidfd) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(pidfd));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] {
            velmoran::threads::enter("proc reaper");
            loop();
        }).detach();
    }

    void loop() {
        std::vector<UniqueFd> held;
        while (true) {
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            for (const auto& fd : held)
                fds.push_back({fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            for (std::size_t i = held.size(); i-- > 0;) {
                if (fds[i + 1].revents == 0) continue;
                siginfo_t info{};
                ::waitid(static_cast<idtype_t>(kPidfdWait), held[i].get(), &info, WEXITED | WNOHANG);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (fds[0].revents != 0) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
                std::lock_guard lock(mutex_);
                for (auto& fd : incoming_)
                    held.push_back(std::move(fd));
                incoming_.clear();
            }
        }
    }

    UniqueFd wake_;
    std::mutex mutex_;
    std::vector<UniqueFd> incoming_;
};

// ---- forking -------------------------------------------------------------------------------------
// Everything the child needs is prepared before fork(): after it, only async-signal-safe calls.
struct Plan {
    const char* program;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    int streams[3] = {-1, -1, -1};  // what becomes fd 0, 1 and 2 (-1: inherit)
    std::vector<std::pair<int, int>>
        extra;  // further (source, target) descriptors, kMaxExtraDescriptors at most
    bool new_session = false;
    int controlling_terminal = -1;
    bool process_group = false;
    bool parent_death_signal = false;
    pid_t parent = 0;
};

[[noreturn]] void child_fails(int report) {
    int code = errno;
    [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
    ::_exit(kChildFailed);
}

[[noreturn]] void run_child(const Plan& plan, int report) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would be inherited through exec; children expect the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (plan.new_session) {
        if (::setsid() < 0) child_fails(report);
        if (plan.controlling_terminal >= 0 && ::ioctl(plan.controlling_terminal, TIOCSCTTY, 0) < 0)
            child_fails(report);
    } else if (plan.process_group) {
        if (::setpgid(0, 0) < 0) child_fails(report);
    }
    if (plan.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_fails(report);
        // The parent may have died before the request took effect.
        if (::getppid() != plan.parent) ::_exit(kChildFailed);
    }

    // Move every source out of the way first, above every target number, so a source that already
    // sits on a target number (a closed stdin reused for a pipe) isn't overwritten before it is copied.
    int first_free = 3;
    for (const auto& [source, target] : plan.extra)
        first_free = std::max(first_free, target + 1);
    int moved[3 + kMaxExtraDescriptors];
    std::size_t count = 0;
    auto stash = [&](int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) child_fails(report);
        return copy;
    };
    for (int target = 0; target < 3; ++target)
        moved[count++] = plan.streams[target] >= 0 ? stash(plan.streams[target]) : -1;
    for (const auto& [source, target] : plan.extra)
        moved[count++] = stash(source);
    for (int target = 0; target < 3; ++target)
        if (moved[target] >= 0 && ::dup2(moved[target], target) < 0) child_fails(report);
    for (std::size_t i = 0; i < plan.extra.size(); ++i)
        if (::dup2(moved[3 + i], plan.extra[i].second) < 0) child_fails(report);

    // Whatever else the app has open stays with the app: a stray pipe end held by a child would keep
    // its reader from ever seeing EOF, and the supervisor's socket would outlive the app.
    ::syscall(SYS_close_range, first_free, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);

    if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) child_fails(report);
    ::execve(plan.program, plan.argv.data(), plan.envp.data());
    child_fails(report);
}

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Started {
    pid_t pid;
    UniqueFd pidfd;
};

// Forks and execs on the calling thread (always the spawner thread). Returns once the child has
// exec'ed, or the reason it couldn't.
Result<Started> fork_exec(Plan& plan) {
    Pipe report = TRY(make_pipe());
    plan.parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail(os_error_text(errno));
    if (pid == 0) run_child(plan, report.write.get());

    report.write.reset();
    // Also set here, so the group exists before anyone signals it, whichever side runs first.
    if (plan.process_group && !plan.new_session) ::setpgid(pid, pid);
    // The child is ours and not yet reaped, so its number cannot have been reused.
    UniqueFd pidfd(proc_tree::pidfd_open(pid));
    int open_error = errno;

    int code = 0;
    ssize_t n;
    do {
        n = ::read(report.read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof code || !pidfd) {
        if (n != sizeof code) {
            ::kill(pid, SIGKILL);
            code = open_error;
        }
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(code));
    }
    return Started{pid, std::move(pidfd)};
}

std::vector<std::string> environment_for(const Command& command) {
    std::vector<std::string> entries;
    if (!command.clear_env)
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            entries.emplace_back(*e);
    for (const auto& change : command.env) {
        const std::string& name = change.first;
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (change.second) entries.push_back(name + "=" + *change.second);
    }
    return entries;
}

// ---- the supervisor ------------------------------------------------------------------------------

struct Supervisor {
    std::atomic<int> socket{-1};  // set once, never closed: the supervisor must see EOF only at exit
    bool tried = false;           // started at most once per process, also after a failure
};

Supervisor& supervisor() {
    static Supervisor* s = new Supervisor;
    return *s;
}

void send_to_supervisor(std::uint32_t op, pid_t pid, std::uint64_t start_time = 0) {
    int fd = supervisor().socket.load(std::memory_order_acquire);
    if (fd < 0) return;
    proc_tree::GuardMessage message;
    message.op = op;
    message.pid = pid;
    message.start_time = start_time;
    // A supervisor that died leaves PDEATHSIG as the only guard; nothing more can be done about it.
    ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
}

// Runs on the spawner thread. The supervisor itself must not get PDEATHSIG: its job starts when the
// app is gone.
void start_supervisor_once() {
    Supervisor& s = supervisor();
    if (s.tried) return;
    s.tried = true;

    std::string program = executable_folder() + std::string(kSupervisorName);
    if (::access(program.c_str(), X_OK) != 0) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    UniqueFd ours(pair[0]), theirs(pair[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return;

    Plan plan;
    plan.program = program.c_str();
    std::string name(kSupervisorName);
    plan.argv = {name.data(), nullptr};
    plan.envp = {nullptr};
    plan.cwd = "/";
    for (int& stream : plan.streams)
        stream = null.get();
    plan.extra = {{theirs.get(), 3}};
    // Its own session: a Ctrl-C in the app's terminal must not take the supervisor down with the app.
    plan.new_session = true;
    auto started = fork_exec(plan);
    if (!started) return;
    // The supervisor stays unreaped for the app's whole life; its pidfd is simply kept.
    [[maybe_unused]] int kept = started->pidfd.release();
    s.socket.store(ours.release(), std::memory_order_release);
}

// Runs on the spawner thread.
Result<Child> start(Command command, bool guarded) {
    if (command.program.empty() || command.program.front() != '/')
        return fail("the program {} is not a full path", command.program);
    if (guarded) start_supervisor_once();

    Plan plan;
    plan.program = command.program.c_str();
    plan.argv.push_back(command.program.data());
    for (auto& arg : command.args)
        plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    std::vector<std::string> env = environment_for(command);
    for (auto& entry : env)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    if (!command.cwd.empty()) plan.cwd = command.cwd.c_str();

    Child child;
    UniqueFd null;
    UniqueFd child_ends[3];
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    UniqueFd* ours[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
    for (int i = 0; i < 3; ++i) {
        if (command.terminal_fd >= 0) {
            plan.streams[i] = command.terminal_fd;
        } else if (modes[i] == Stdio::Null) {
            if (!null) null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null) return fail(os_error_text(errno));
            plan.streams[i] = null.get();
        } else if (modes[i] == Stdio::Pipe) {
            Pipe pipe = TRY(make_pipe());
            child_ends[i] = i == 0 ? std::move(pipe.read) : std::move(pipe.write);
            *ours[i] = i == 0 ? std::move(pipe.write) : std::move(pipe.read);
            plan.streams[i] = child_ends[i].get();
        }
    }
    plan.new_session = command.new_session;
    if (command.terminal_fd >= 0) {
        plan.new_session = true;
        plan.controlling_terminal = command.terminal_fd;
    }
    plan.process_group = command.process_group || guarded;
    plan.parent_death_signal = guarded;

    Started started = TRY(fork_exec(plan));
    bool leads_group = plan.process_group || plan.new_session;
    child.process = std::make_shared<Process>(Process::Token{}, started.pid, std::move(started.pidfd),
                                              leads_group, guarded);
    if (guarded) {
        // Read now, while the child cannot have been reaped: the supervisor learns which process the
        // number names even if the child ends before the message is read.
        if (auto info = proc_tree::read_process(started.pid))
            send_to_supervisor(proc_tree::GuardMessage::kRegister, started.pid, info->start_time);
    }
    return child;
}

Result<Child> start_on_spawner(Command command, bool guarded) {
    return Spawner::instance().run([&]() -> Result<Child> {
        try {
            return start(std::move(command), guarded);
        } catch (const std::exception& e) {
            return fail("the child could not be prepared: {}", e.what());
        }
    });
}

}  // namespace

std::string executable_folder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string folder(path, static_cast<std::size_t>(n));
    folder.resize(folder.rfind('/') + 1);
    return folder;
}

// ---- Process -------------------------------------------------------------------------------------
Process::Process(Token, pid_t pid, UniqueFd pidfd, bool leads_group, bool guarded)
    : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group), guarded_(guarded) {}

Process::~Process() {
    if (!status_ && pidfd_) Reaper::instance().adopt(std::move(pidfd_));
}

ExitStatus Process::reap_locked(bool block) {
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    while (::waitid(static_cast<idtype_t>(kPidfdWait), pidfd_.get(), &info, flags) < 0) {
        if (errno == EINTR) continue;
        // Only possible if someone else reaped our child; it has ended either way.
        status_ = ExitStatus{};
        return *status_;
    }
    if (info.si_pid == 0) return {};  // still running (only with WNOHANG)
    status_ = status_of(info);
    return *status_;
}

ExitStatus Process::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
    }
    // Wait without the lock, so a tree kill from another thread can proceed meanwhile.
    pollfd fd{pidfd_.get(), POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    return reap_locked(true);
}

std::optional<ExitStatus> Process::try_wait() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    ExitStatus status = reap_locked(false);
    if (!status_) return std::nullopt;
    return status;
}

std::optional<ExitStatus> Process::peek() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(kPidfdWait), pidfd_.get(), &info, WEXITED | WNOHANG | WNOWAIT) <
           0) {
        if (errno == EINTR) continue;
        // Only possible if someone else reaped our child; it has ended either way.
        status_ = ExitStatus{};
        return status_;
    }
    if (info.si_pid == 0) return std::nullopt;
    return status_of(info);
}

bool Process::send_signal(int signal) {
    return proc_tree::pidfd_send_signal(pidfd_.get(), signal) == 0;
}

// ---- the operations ------------------------------------------------------------------------------
Result<Child> spawn(Command command) {
    return start_on_spawner(std::move(command), false);
}

Result<Child> spawn_guarded(Command command) {
    return start_on_spawner(std::move(command), true);
}

void kill_process_tree(Process& process) {
    std::lock_guard lock(process.mutex_);
    // Once reaped, the number may belong to anyone: there is nothing left that is surely ours.
    if (process.status_) return;

    proc_tree::Sweep sweep;
    if (auto root = proc_tree::read_process(process.pid_)) sweep.add(*root);
    const pid_t group = process.leads_group_ ? process.pid_ : 0;
    // While the leader is unreaped its number can't name another group, so members that were
    // orphaned away from the tree are still found.
    sweep.collect([group](const proc_tree::ProcessInfo& info) { return group != 0 && info.pgrp == group; });
    sweep.kill_all();
    process.send_signal(SIGKILL);  // also when the root was no member (a zombie already)
    sweep.wait_gone(kKillWait);
    process.reap_locked(true);
    if (process.guarded_) send_to_supervisor(proc_tree::GuardMessage::kForget, process.pid_);
}

Command shell_command(std::string_view line) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(line)};
    return command;
}

}  // namespace velmoran::proc_guard
