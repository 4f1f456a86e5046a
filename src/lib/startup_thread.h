// startup_thread.h: the thread the application context is built on, and the two ways its start ends
// the process.
#pragma once
#include <cstddef>
#include <functional>

namespace velmoran::lib {

// Building the context walks the whole embedded configuration and asset index; it gets a stack of its
// own rather than whatever the main thread was given.
inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
inline constexpr int kStartupFailedExit = 101;

// Runs `build` on a new thread with a kStartupStackBytes stack and waits for it. When the thread can't
// be created, or `build` throws, one line goes to standard error and the process ends with
// kStartupFailedExit; this function then never returns.
void run_on_startup_thread(const std::function<void()>& build);

}  // namespace velmoran::lib
