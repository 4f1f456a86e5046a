// supervisor.cpp: velmoran-guard, the process that ends the app's guarded children when
// the app itself ends in any way.
//
// The app starts it once, with one end of a SOCK_SEQPACKET socket pair on descriptor 3, and sends one
// message per guarded child. When the socket reads EOF, the app is gone (closed by the kernel even
// after SIGKILL): every registered process group, every session a registered root leads and every live
// descendant of every registered root is stopped, then killed, and the supervisor exits.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "proc/tree.h"

namespace {

using velmoran::proc_tree::GuardMessage;
using velmoran::proc_tree::ProcessInfo;

constexpr int kAppSocket = 3;
constexpr auto kKillWait = std::chrono::seconds(10);

void kill_registered(const std::unordered_map<pid_t, std::uint64_t>& roots) {
    velmoran::proc_tree::Sweep sweep;
    std::unordered_set<pid_t> groups;
    for (const auto& [pid, start_time] : roots) {
        auto info = velmoran::proc_tree::read_process(pid);
        if (info && info->start_time != start_time) continue;  // the number now names a stranger
        // A root that is gone (or a zombie) still leaves its group number reserved while any member
        // lives, so the members found under it are ours.
        groups.insert(pid);
        if (info) sweep.add(*info);
    }
    // A root that leads a session (a terminal's shell, a command run) also owns what left its group and
    // lost its parent, such as a job that job control put in a group of its own: the session id is the
    // root's pid, reserved like the group's, so a process in that session is ours.
    sweep.collect([&](const ProcessInfo& info) {
        return groups.count(info.pgrp) != 0 || groups.count(info.session) != 0;
    });
    sweep.kill_all();
    sweep.wait_gone(kKillWait);
}

}  // namespace

int main() {
    // Signals meant for the app's terminal or session must not end the supervisor before it acts.
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::signal(signal, SIG_IGN);

    std::unordered_map<pid_t, std::uint64_t> roots;
    while (true) {
        GuardMessage message;
        ssize_t n = ::recv(kAppSocket, &message, sizeof message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EOF, or the socket failed: either way the app can no longer talk to us
        if (n != sizeof message || message.pid <= 1) continue;
        if (message.op == GuardMessage::kRegister) roots[message.pid] = message.start_time;
        if (message.op == GuardMessage::kForget) roots.erase(message.pid);
    }
    kill_registered(roots);
    return 0;
}
