#include "base/thread_entry.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace velmoran::threads {

namespace {

constexpr std::size_t kNameBytes = 32;
// Room for the crash handler's frames and the stack trace it takes.
constexpr std::size_t kSignalStackBytes = 128 * 1024;

// Zero-filled and initial-exec: reading it from a signal handler touches no lazily allocated storage.
[[gnu::tls_model("initial-exec")]] thread_local char t_name[kNameBytes] = {};

// The thread's own signal stack, switched off and unmapped when the thread ends.
struct SignalStack {
    void* base = nullptr;
    ~SignalStack() {
        if (!base) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, kSignalStackBytes);
    }
};
thread_local SignalStack t_stack;

void give_signal_stack() noexcept {
    if (t_stack.base) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* base = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
    if (base == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, kSignalStackBytes);
        return;
    }
    t_stack.base = base;
}

}  // namespace

void enter(const char* name) noexcept {
    if (name) {
        std::size_t i = 0;
        for (; name[i] != '\0' && i + 1 < kNameBytes; ++i)
            t_name[i] = name[i];
        t_name[i] = '\0';
    }
    give_signal_stack();
}

const char* current_name() noexcept {
    if (t_name[0] != '\0') return t_name;
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    return nullptr;
}

}  // namespace velmoran::threads
