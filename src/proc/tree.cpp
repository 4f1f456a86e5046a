// tree.cpp: /proc reading and the stop-then-kill sweep.
#include "proc/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velmoran::proc_tree {
namespace {

// A stat line is short (its one free-form field, the command name, has at most 15 bytes), so a fixed
// buffer that cuts off the tail still holds every field we read.
constexpr std::size_t kStatBytes = 1024;
// Members are waited for to reach the stopped state at most this long per pass; a process stuck in
// an uninterruptible sleep should not hold up the kill for ever.
constexpr auto kStopWait = std::chrono::milliseconds(200);
// Enough passes for any tree that does not fork faster than we can stop it.
constexpr int kMaxPasses = 64;

bool parse_number(const char*& p, const char* end, std::uint64_t& value) {
    while (p < end && *p == ' ')
        ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9')
        value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
    return true;
}

bool skip_field(const char*& p, const char* end) {
    while (p < end && *p == ' ')
        ++p;
    if (p == end) return false;
    while (p < end && *p != ' ')
        ++p;
    return true;
}

void sleep_briefly() {
    timespec pause{0, 1'000'000};  // 1 ms
    ::nanosleep(&pause, nullptr);
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[kStatBytes];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;

    // The command name is in parentheses and may itself hold ")" and spaces: the last ")" ends it.
    const char* end = buffer + n;
    const char* close = nullptr;
    for (const char* p = buffer; p < end; ++p)
        if (*p == ')') close = p;
    if (close == nullptr) return std::nullopt;

    ProcessInfo info;
    info.pid = pid;
    const char* p = close + 1;
    while (p < end && *p == ' ')
        ++p;
    if (p == end) return std::nullopt;
    info.state = *p++;
    std::uint64_t ppid, pgrp, session, value;
    if (!parse_number(p, end, ppid) || !parse_number(p, end, pgrp) || !parse_number(p, end, session))
        return std::nullopt;
    // Fields 7 to 21 (tty_nr .. itrealvalue) lie between the session and the start time.
    for (int field = 7; field <= 21; ++field)
        if (!skip_field(p, end)) return std::nullopt;
    if (!parse_number(p, end, value)) return std::nullopt;
    info.ppid = static_cast<pid_t>(ppid);
    info.pgrp = static_cast<pid_t>(pgrp);
    info.session = static_cast<pid_t>(session);
    info.start_time = value;
    return info;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> all;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return all;
    while (dirent* entry = ::readdir(dir)) {
        char* rest = nullptr;
        long pid = std::strtol(entry->d_name, &rest, 10);
        if (pid <= 0 || rest == entry->d_name || *rest != '\0') continue;
        if (auto info = read_process(static_cast<pid_t>(pid))) all.push_back(*info);
    }
    ::closedir(dir);
    return all;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Sweep::~Sweep() {
    for (auto& member : members_)
        ::close(member.pidfd);
}

bool Sweep::add(const ProcessInfo& info) {
    if (info.ended() || info.pid <= 1 || info.pid == ::getpid() || pids_.count(info.pid)) return false;
    int fd = pidfd_open(info.pid);
    if (fd < 0) return false;
    // The number may have passed to another process between reading /proc and opening the pidfd;
    // the start time read again now tells.
    auto now = read_process(info.pid);
    if (!now || now->start_time != info.start_time || now->ended()) {
        ::close(fd);
        return false;
    }
    pidfd_send_signal(fd, SIGSTOP);
    members_.push_back({*now, fd});
    pids_.insert(info.pid);
    return true;
}

void Sweep::wait_stopped() {
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (const auto& member : members_) {
        while (true) {
            auto now = read_process(member.info.pid);
            if (!now || now->start_time != member.info.start_time || now->ended()) break;
            if (now->state == 'T' || now->state == 't') break;
            if (std::chrono::steady_clock::now() >= deadline) return;
            sleep_briefly();
        }
    }
}

void Sweep::collect(const std::function<bool(const ProcessInfo&)>& also) {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        // A stopped process cannot fork, so once every member is stopped a scan sees all children.
        wait_stopped();
        auto all = list_processes();
        bool added = false;
        // Parents may carry higher numbers than their children once numbers wrap, so the snapshot is
        // walked until it yields nothing more.
        bool changed = true;
        while (changed) {
            changed = false;
            for (const auto& info : all) {
                if (pids_.count(info.pid) || info.ended()) continue;
                if (pids_.count(info.ppid) || (also && also(info))) {
                    if (add(info)) changed = added = true;
                }
            }
        }
        if (!added) return;
    }
}

void Sweep::kill_all() {
    for (const auto& member : members_)
        pidfd_send_signal(member.pidfd, SIGKILL);
}

bool Sweep::wait_gone(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> pending;
    for (const auto& member : members_)
        pending.push_back({member.pidfd, POLLIN, 0});
    while (!pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        // A pidfd turns readable when its process has ended.
        std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
        for (auto& p : pending)
            p.revents = 0;
    }
    return true;
}

}  // namespace velmoran::proc_tree
