// guard.h: starting children that end with the app, and ending whole process trees.
//
// Guarded children get two lines of defence, because a process group alone does not survive a
// SIGKILL of the app:
//   1. A small supervisor process, velmoran-guard (installed beside the app's executable), started on
//      the first guarded spawn and holding one end of a socket pair. The app registers each guarded
//      child with it; when the app ends in any way, even by SIGKILL, the supervisor reads EOF and
//      kills every registered process group and every live descendant of every registered root.
//   2. PR_SET_PDEATHSIG(SIGKILL) on each guarded child. The kernel fires it when the creating
//      *thread* exits, so every child is forked from one spawner thread that lives as long as the app.
// A descendant that leaves the group (setsid) and whose parent chain is broken before the app dies
// escapes both: the supervisor finds descendants only through live parents.
//
// Children are held by pidfd, so no signal or wait ever reaches a process that took over a number.
// Nothing here installs a SIGCHLD handler or waits for any child but its own.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmoran::proc_guard {

struct ExitStatus {
    int code = -1;   // the exit code, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended it, or 0
    bool success() const { return signal == 0 && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// One started child, shared between its owner and whoever may need to stop it (a terminal's exit
// watcher waits on it while the close command kills it). Dropping the last reference does not kill
// the child; a child still running then is reaped in the background when it ends.
class Process {
public:
    struct Token;  // only proc_guard makes processes
    Process(Token, pid_t pid, UniqueFd pidfd, bool leads_group, bool guarded);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // The child's number; it names this child only while the child has not been reaped.
    pid_t id() const { return pid_; }
    bool guarded() const { return guarded_; }

    // Blocks until the child has ended and reaps it; every later call gives the same status.
    ExitStatus wait();
    // The status if the child has ended (reaping it), otherwise nothing.
    std::optional<ExitStatus> try_wait();
    // The status if the child has ended, without reaping it: until it is reaped its number, and the
    // number of the group it leads, can't be given to another process.
    std::optional<ExitStatus> peek();
    // Sends a signal to the child alone; false once it has been reaped or when the send fails.
    bool send_signal(int signal);

private:
    friend void kill_process_tree(Process& process);
    ExitStatus reap_locked(bool block);

    pid_t pid_;
    UniqueFd pidfd_;
    bool leads_group_;
    bool guarded_;
    std::mutex mutex_;  // held while reaping and during a tree kill, so the number stays ours meanwhile
    std::optional<ExitStatus> status_;
};

enum class Stdio { Inherit, Null, Pipe };

// A prepared child. The program is always a full path: children are never looked up on PATH.
struct Command {
    std::string program;
    std::vector<std::string> args;  // after the program name, which becomes argv[0]
    // Changes to the app's environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;  // start from an empty environment instead of the app's
    std::string cwd;         // empty: the app's working folder
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // The follower side of a pseudo-terminal: the child gets a session of its own with it as the
    // controlling terminal and as all three standard streams. -1 for none.
    int terminal_fd = -1;
    bool process_group = false;  // a process group of its own (guarded children always get one)
    // A session of its own without a controlling terminal, so that a hang-up of the app's terminal or
    // a signal to its group never reaches the child.
    bool new_session = false;
};

struct Child {
    std::shared_ptr<Process> process;
    UniqueFd stdin_pipe;   // write end, when stdin_mode is Pipe
    UniqueFd stdout_pipe;  // read end, when stdout_mode is Pipe
    UniqueFd stderr_pipe;  // read end, when stderr_mode is Pipe
};

// Starts a child that is not tied to the app's lifetime. The error is the system's text, such as
// "No such file or directory (os error 2)".
Result<Child> spawn(Command command);

// Starts a child in a process group of its own that ends with the app (see above). The supervisor
// is started on the first call; when it can't be, children still start, guarded by PDEATHSIG alone.
Result<Child> spawn_guarded(Command command);

// Ends the child and all its descendants (and, for a group leader, its process group): each is
// stopped top-down so none can fork away, then all are killed. Returns when they are gone, the child
// reaped. Blocks: call it on a blocking thread, never on an async worker.
void kill_process_tree(Process& process);

// A child that runs one command line through /bin/sh -c, the line passed as it was typed.
Command shell_command(std::string_view line);

// The folder of the running executable, with a trailing slash; empty when the system won't say.
std::string executable_folder();

// The supervisor's file name; it must lie in the same folder as the running executable.
constexpr std::string_view kSupervisorName = "velmoran-guard";

}  // namespace velmoran::proc_guard
