// thread_sleep.h: whether a thread of this process has gone to sleep, as the kernel reports it. For tests
// of loops that look for work for a moment before they sleep: a loop that never sleeps keeps its thread
// running, and the wait gives up after `limit`.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velmoran::testing {

// The thread's state letter from /proc ('R' running or runnable, 'S' asleep in a wait), or 0.
inline char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

// True once the thread has been seen asleep; false when `limit` passed first.
inline bool sleeps_within(pid_t tid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (thread_state(tid) == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace velmoran::testing
