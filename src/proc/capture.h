// capture.h: reading both outputs of a started child to their end while it runs, under a deadline.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"
#include "proc/guard.h"

namespace velmoran::proc_guard {

struct CaptureLimits {
    std::chrono::steady_clock::time_point deadline;  // for the whole run, counted by the caller
    // Once the child has exited, how long its pipes may stay open: a descendant that outlives it (an
    // ssh master in the background) can hold them for ever. None: wait for the end of both.
    std::optional<std::chrono::milliseconds> grace_after_exit;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // kept of each output
    // A descriptor that becomes readable when the caller no longer wants the run (-1: none): the child's
    // tree is then ended as for the deadline.
    int abandon_fd = -1;
};

struct Captured {
    enum class End { Exited, TimedOut, Abandoned };
    End end = End::Exited;
    ExitStatus status;                  // when Exited
    std::array<std::string, 2> output;  // standard output, standard error
};

// Reads the child's stdout and stderr pipes (either may be closed already) together until it has
// exited and both are at their end. When the deadline passes or the run is abandoned, the child's
// whole tree is ended with kill_process_tree first. Errors: the system's text of a failed poll or
// read (the tree is ended then too). Blocks: call it on a blocking thread.
Result<Captured> capture_output(Child& child, const CaptureLimits& limits);

}  // namespace velmoran::proc_guard
