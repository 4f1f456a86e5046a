// tree.h: finding, stopping and killing sets of processes through /proc and pidfds. Shared by
// proc_guard and the guard supervisor executable, so it depends on nothing but the C library.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

namespace velmoran::proc_tree {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    char state = '?';
    std::uint64_t start_time = 0;  // clock ticks after boot: with pid, names one process for good

    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// What /proc says of one process; nothing once it is gone.
std::optional<ProcessInfo> read_process(pid_t pid);
// Every process visible in /proc, in no particular order.
std::vector<ProcessInfo> list_processes();

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

// A set of processes held by pidfd, so that no signal can reach a stranger that took over a number.
// Members are stopped as they join; collect() then brings in their descendants top-down until no new
// one appears, so nothing can fork away before kill_all().
class Sweep {
public:
    Sweep() = default;
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;
    ~Sweep();

    // Adds and stops the process `info` describes, if it is still that process and still running.
    bool add(const ProcessInfo& info);
    // Adds the descendants of every member, and every process that `also` selects, until a scan taken
    // after all members have stopped finds nothing new.
    void collect(const std::function<bool(const ProcessInfo&)>& also = {});
    void kill_all();
    // Waits until every member has ended, at most `limit`; true when all have.
    bool wait_gone(std::chrono::milliseconds limit);

    std::size_t size() const { return members_.size(); }

private:
    struct Member {
        ProcessInfo info;
        int pidfd;
    };
    void wait_stopped();

    std::vector<Member> members_;
    std::unordered_set<pid_t> pids_;
};

// The messages from the app to the guard supervisor, one per SOCK_SEQPACKET datagram.
struct GuardMessage {
    enum : std::uint32_t { kRegister = 1, kForget = 2 };
    std::uint32_t op = 0;
    std::int32_t pid = 0;          // the root of a guarded tree, also the id of its process group
    std::uint64_t start_time = 0;  // read by the app while the root was surely its unreaped child
};

}  // namespace velmoran::proc_tree
