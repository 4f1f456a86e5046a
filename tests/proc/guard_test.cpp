#include "proc/guard.h"
#include "proc/tree.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/files.h"

namespace velmoran::proc_guard {
namespace {

using namespace std::chrono_literals;

// Waits long enough for any machine; the tests never depend on how long things take.
constexpr auto kPatience = 20s;

// An independent reading of /proc, so the tests don't see the processes through the code they test.
struct Proc {
    pid_t pid, ppid, pgrp, session;
    char state;
    std::string name;
};

std::optional<Proc> proc(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto open = line.find('('), close = line.rfind(')');
    Proc p{pid, 0, 0, 0, '?', line.substr(open + 1, close - open - 1)};
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp >> p.session;
    return p;
}

std::vector<Proc> all_processes() {
    std::vector<Proc> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto p = proc(std::stoi(name))) all.push_back(*p);
    }
    return all;
}

// Live descendants of `root`, found through parent links.
std::vector<Proc> descendants(pid_t root) {
    auto all = all_processes();
    std::vector<Proc> found;
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i)
        for (const auto& p : all)
            if (p.ppid == parents[i] && p.state != 'Z') {
                found.push_back(p);
                parents.push_back(p.pid);
            }
    return found;
}

template <class F>
bool eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A pidfd of our own for a process under observation.
struct Watched {
    pid_t pid;
    UniqueFd fd;
    bool ended(std::chrono::milliseconds wait = 0ms) const {
        pollfd p{fd.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
};

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// Orphans of the trees under test are re-parented to this process instead of the system's init
// (which in some containers never reaps), so the test can reap them and see /proc empty. Whatever a
// failed test leaves running is killed on the way out.
class ProcGuard : public ::testing::Test {
protected:
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        for (const auto& w : watched_) {
            ::syscall(SYS_pidfd_send_signal, w.fd.get(), SIGKILL, nullptr, 0);
            w.ended(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
            ::waitpid(w.pid, nullptr, WNOHANG);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Watches the process until the test ends; returns its index for ended().
    std::size_t watch(pid_t pid) {
        watched_.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
        return watched_.size() - 1;
    }
    const Watched& watched(std::size_t i) const { return watched_[i]; }

    // Reaps the watched processes that were orphaned to us and expects none of them in /proc.
    void expect_gone(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            ::waitpid(watched_[i].pid, nullptr, WNOHANG);
        for (std::size_t i = from; i < to; ++i)
            EXPECT_FALSE(proc(watched_[i].pid).has_value()) << "pid " << watched_[i].pid << " left in /proc";
    }

private:
    std::vector<Watched> watched_;
};

Command program(std::string path, std::vector<std::string> args = {}) {
    Command command;
    command.program = std::move(path);
    command.args = std::move(args);
    return command;
}

Result<Child> run(Command command) {
    command.stdout_mode = Stdio::Pipe;
    return spawn(std::move(command));
}

TEST_F(ProcGuard, RunsAShellLineAsTypedAndReportsHowItEnded) {
    struct Case {
        std::string_view name;
        std::string line;
        std::string output;
        ExitStatus status;
    };
    const Case cases[] = {
        {"metacharacters pass unchanged",
         R"(printf '%s|%s' "a&b" 'c%d' | cat; echo " ok")",
         "a&b|c%d ok\n",
         {0, 0}},
        {"empty line", "", "", {0, 0}},
        {"exit code", "echo out; exit 3", "out\n", {3, 0}},
        {"ended by a signal", "kill -TERM $$", "", {-1, SIGTERM}},
    };
    for (const auto& c : cases) {
        auto child = run(shell_command(c.line));
        ASSERT_TRUE(child.has_value()) << c.name << ": " << child.error().message;
        EXPECT_EQ(test::read_all(child->stdout_pipe.get()), c.output) << c.name;
        EXPECT_EQ(child->process->wait(), c.status) << c.name;
        EXPECT_EQ(child->process->wait(), c.status) << c.name << ", asked again";
        EXPECT_EQ(child->process->try_wait(), c.status) << c.name;
    }
}

TEST_F(ProcGuard, GivesTheSystemTextWhenAChildCannotStart) {
    test::TempDir dir;
    test::write_file(dir / "plain", "#!/bin/sh\n");
    struct Case {
        std::string_view name;
        Command command;
        std::string_view error;
    };
    Command missing = program("/nonexistent/tool");
    Command relative = program("sh");
    Command not_executable = program((dir / "plain").string());
    Command bad_folder = shell_command("true");
    bad_folder.cwd = (dir / "nowhere").string();
    const Case cases[] = {
        {"missing program", missing, "No such file or directory (os error 2)"},
        {"not a full path", relative, "the program sh is not a full path"},
        {"not executable", not_executable, "Permission denied (os error 13)"},
        {"missing working folder", bad_folder, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = spawn(c.command);
        ASSERT_FALSE(child.has_value()) << c.name;
        EXPECT_EQ(child.error().message, c.error) << c.name;
    }
}

TEST_F(ProcGuard, SetsEnvironmentFolderAndStreamsAsAsked) {
    test::TempDir dir;
    ::setenv("VELMORAN_GUARD_TEST_KEEP", "kept", 1);
    ::setenv("VELMORAN_GUARD_TEST_DROP", "dropped", 1);
    Command command = shell_command(
        "echo \"$VELMORAN_GUARD_TEST_KEEP,${VELMORAN_GUARD_TEST_DROP-unset},$EXTRA\"; pwd; cat; echo err "
        ">&2");
    command.env = {{"VELMORAN_GUARD_TEST_DROP", std::nullopt}, {"EXTRA", "x y"}};
    command.cwd = dir.path().string();
    command.stdin_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Null;
    auto child = run(command);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_EQ(::write(child->stdin_pipe.get(), "typed\n", 6), 6);
    child->stdin_pipe.reset();
    EXPECT_EQ(test::read_all(child->stdout_pipe.get()),
              "kept,unset,x y\n" + dir.path().string() + "\ntyped\n");
    EXPECT_TRUE(child->process->wait().success());

    Command bare = shell_command("echo \"${VELMORAN_GUARD_TEST_KEEP-none}\"");
    bare.clear_env = true;
    auto clean = run(bare);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(test::read_all(clean->stdout_pipe.get()), "none\n");
    clean->process->wait();
}

TEST_F(ProcGuard, ChildrenInheritNoStrayDescriptors) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // deliberately without O_CLOEXEC
    auto child = run(shell_command("ls /proc/$$/fd"));
    ASSERT_TRUE(child.has_value());
    std::string listed = test::read_all(child->stdout_pipe.get());
    child->process->wait();
    ::close(leaky[0]);
    ::close(leaky[1]);
    auto fds = test::split(listed, '\n');
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaky[0])), 0) << listed;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaky[1])), 0) << listed;
}

TEST_F(ProcGuard, AChildOnATerminalLeadsASessionWithItAsControllingTerminal) {
    int leader, follower;
    char name[256];
    ASSERT_EQ(::openpty(&leader, &follower, name, nullptr, nullptr), 0);
    Command command = shell_command("tty; cut -d' ' -f5,6 /proc/$$/stat");
    command.terminal_fd = follower;
    auto child = spawn(command);
    ::close(follower);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child->process->wait();
    std::string out;
    pollfd p{leader, POLLIN, 0};
    char buffer[512];
    while (::poll(&p, 1, 100) == 1) {
        ssize_t n = ::read(leader, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(leader);
    std::string pid = std::to_string(child->process->id());
    EXPECT_EQ(out, std::string(name) + "\r\n" + pid + " " + pid + "\r\n")
        << "group and session are the child's own";
}

TEST_F(ProcGuard, KillProcessTreeEmptiesAThreeLevelTree) {
    // The middle shell starts a sleeper in a session of its own: the group kill would miss it, the
    // walk over parent links does not.
    auto child = spawn(shell_command(
        "/bin/sh -c '/usr/bin/setsid /bin/sleep 600 & /bin/sleep 600; wait' & /bin/sleep 600; wait"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    Process& root = *child->process;
    // Wait until the sleeper has really left the group: `setsid` is a descendant for a moment before
    // it has called setsid().
    auto leads_own_group = [](const std::vector<Proc>& procs) {
        return std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return p.pgrp == p.pid; });
    };
    ASSERT_TRUE(eventually([&] {
        auto procs = descendants(root.id());
        return procs.size() == 4 && leads_own_group(procs);
    })) << "one sleeper leads a session of its own";

    auto members = descendants(root.id());
    std::size_t first = watch(root.id());
    for (const auto& p : members)
        watch(p.pid);
    std::size_t last = first + 1 + members.size();

    kill_process_tree(root);

    for (std::size_t i = first; i < last; ++i)
        EXPECT_TRUE(watched(i).ended()) << "pid " << watched(i).pid << " still ran when the kill returned";
    EXPECT_EQ(root.try_wait(), (ExitStatus{-1, SIGKILL}));
    expect_gone(first, last);
}

TEST_F(ProcGuard, KillProcessTreeOfAnEndedChildIsHarmless) {
    auto child = spawn(shell_command("exit 4"));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(watched(watch(child->process->id()))
                    .ended(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
    kill_process_tree(*child->process);  // ended, not yet reaped
    EXPECT_EQ(child->process->try_wait(), (ExitStatus{4, 0}));
    kill_process_tree(*child->process);  // reaped: its number may be anyone's now, nothing is sent
    EXPECT_EQ(child->process->wait(), (ExitStatus{4, 0}));
}

TEST_F(ProcGuard, PeekTellsHowAChildEndedWithoutReapingIt) {
    Command command = shell_command("read line; exit 5");
    command.stdin_mode = Stdio::Pipe;
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->process->peek(), std::nullopt) << "still running";
    child->stdin_pipe.reset();  // the read ends, and with it the shell
    ASSERT_TRUE(watched(watch(child->process->id()))
                    .ended(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
    EXPECT_EQ(child->process->peek(), (ExitStatus{5, 0}));
    EXPECT_EQ(child->process->peek(), (ExitStatus{5, 0})) << "asked again";
    // Unreaped, its number is still its own: the process is there, ended.
    const auto info = proc_tree::read_process(child->process->id());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ended());
    EXPECT_EQ(child->process->try_wait(), (ExitStatus{5, 0}));
    EXPECT_FALSE(proc_tree::read_process(child->process->id())) << "reaped now";
    EXPECT_EQ(child->process->peek(), (ExitStatus{5, 0})) << "after the reap";
}

TEST_F(ProcGuard, AWaiterOnAnotherThreadSeesTheTreeKill) {
    auto child = spawn(shell_command("/bin/sleep 600"));
    ASSERT_TRUE(child.has_value());
    ExitStatus seen;
    std::thread waiter([&] { seen = child->process->wait(); });
    kill_process_tree(*child->process);
    waiter.join();
    EXPECT_EQ(seen, (ExitStatus{-1, SIGKILL}));
}

TEST_F(ProcGuard, ADroppedChildIsReapedWhenItEnds) {
    auto child = spawn([] {
        Command c = shell_command("read line");
        c.stdin_mode = Stdio::Pipe;
        return c;
    }());
    ASSERT_TRUE(child.has_value());
    pid_t pid = child->process->id();
    child->process.reset();     // still running: nobody waits for it any more
    child->stdin_pipe.reset();  // now it ends
    EXPECT_TRUE(eventually([&] { return !proc(pid).has_value(); })) << "pid " << pid << " stayed a zombie";
}

TEST_F(ProcGuard, AGuardedChildOutlivesTheThreadThatAskedForIt) {
    // PDEATHSIG fires when the forking thread ends, so a child forked on a short-lived thread would
    // die with it. Children are forked on the long-lived spawner thread instead.
    std::shared_ptr<Process> process;
    std::thread([&] {
        auto child = spawn_guarded(shell_command("/bin/sleep 600"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        process = child->process;
    }).join();
    ASSERT_TRUE(process);
    EXPECT_FALSE(watched(watch(process->id())).ended(300ms));
    EXPECT_TRUE(process->guarded());
    kill_process_tree(*process);
    EXPECT_EQ(process->try_wait(), (ExitStatus{-1, SIGKILL}));
}

// The test helper, standing in for the app, with a guarded shell running `line` (in a session of its
// own for the mode "guard-session"), and that shell's pid.
struct GuardingHelper {
    Child helper;
    pid_t shell = 0;
};

Result<GuardingHelper> start_guarding_helper(const char* mode, const std::string& line) {
    Command command = program(VELMORAN_TEST_HELPER, {mode, line});
    command.stdout_mode = Stdio::Pipe;
    auto helper = spawn(std::move(command));
    if (!helper) return tl::make_unexpected(helper.error());
    const std::string said = read_line(helper->stdout_pipe.get());
    if (said.empty() || said.find_first_not_of("0123456789") != std::string::npos)
        return fail("the helper said " + said);
    return GuardingHelper{std::move(*helper), std::stoi(said)};
}

TEST_F(ProcGuard, GuardedTreesDieWhenTheAppIsKilled) {
    auto app = start_guarding_helper("guard", "/bin/sleep 600 & /bin/sleep 600; wait");
    ASSERT_TRUE(app.has_value()) << app.error().message;
    const pid_t shell = app->shell;
    ASSERT_TRUE(eventually([&] { return descendants(shell).size() == 2; }));

    std::size_t first = watch(shell);
    for (const auto& p : descendants(shell))
        watch(p.pid);
    std::size_t last = first + 3;
    auto helpers_children = descendants(app->helper.process->id());
    auto supervisor = std::find_if(helpers_children.begin(), helpers_children.end(),
                                   [](const Proc& p) { return p.name == kSupervisorName; });
    EXPECT_NE(supervisor, helpers_children.end()) << "the supervisor runs beside the app";
    std::optional<std::size_t> guard;
    if (supervisor != helpers_children.end()) guard = watch(supervisor->pid);

    ASSERT_TRUE(app->helper.process->send_signal(SIGKILL));
    EXPECT_EQ(app->helper.process->wait(), (ExitStatus{-1, SIGKILL}));

    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    for (std::size_t i = first; i < last; ++i)
        EXPECT_TRUE(watched(i).ended(patience)) << "pid " << watched(i).pid;
    if (guard) {
        EXPECT_TRUE(watched(*guard).ended(patience)) << "the supervisor exits once its work is done";
    }
    expect_gone(first, last);
    auto all = all_processes();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Proc& p) { return p.pgrp == shell; }), 0);
}

// A child that leads a session of its own (a terminal's shell, a command run) can have processes that
// left its group and lost their parent: a job started with job control, then orphaned. Its session
// still names them, so they end with the app too.
TEST_F(ProcGuard, AGuardedSessionDiesWholeWhenTheAppIsKilled) {
    auto app = start_guarding_helper("guard-session",
                                     "(/usr/bin/python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(600)' &); "
                                     "/bin/sleep 600");
    ASSERT_TRUE(app.has_value()) << app.error().message;
    const pid_t shell = app->shell;
    auto in_session = [&] {
        auto all = all_processes();
        std::vector<Proc> found;
        std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                     [&](const Proc& p) { return p.session == shell && p.state != 'Z'; });
        return found;
    };
    // The shell, its sleep, and the orphan in a group of its own.
    ASSERT_TRUE(eventually([&] {
        auto found = in_session();
        return found.size() == 3 && std::any_of(found.begin(), found.end(), [&](const Proc& p) {
                   return p.pgrp == p.pid && p.pid != shell && p.ppid != shell;
               });
    }));
    const std::size_t first = watch(shell);
    for (const auto& p : in_session())
        if (p.pid != shell) watch(p.pid);
    const std::size_t last = first + 3;

    ASSERT_TRUE(app->helper.process->send_signal(SIGKILL));
    EXPECT_EQ(app->helper.process->wait(), (ExitStatus{-1, SIGKILL}));

    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    for (std::size_t i = first; i < last; ++i)
        EXPECT_TRUE(watched(i).ended(patience)) << "pid " << watched(i).pid;
    expect_gone(first, last);
    EXPECT_TRUE(in_session().empty());
}

}  // namespace
}  // namespace velmoran::proc_guard
