// thread_entry.h: the first call of every thread the app starts. It names the thread for crash
// reports and gives it an alternate signal stack of its own, so that a fatal signal from a stack that
// ran out still finds room for its handler. Library threads stay "unnamed".
#pragma once

namespace velmoran::threads {

// Names the calling thread (none: it stays unnamed; longer names are cut to 31 bytes) and switches on
// its own alternate signal stack unless it has one; that stack is switched off and freed when the
// thread ends.
void enter(const char* name) noexcept;

// The calling thread's name: the one given to enter(), "main" on the process's first thread, else
// nullptr. Async-signal-safe: it reads a thread_local that needs no set-up.
const char* current_name() noexcept;

}  // namespace velmoran::threads
