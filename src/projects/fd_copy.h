// fd_copy.h: the system's file copy between two open files (copy_file_range, so a file system that
// shares extents shares them), with a plain read and write where the kernel can't copy between them.
#pragma once
#include "base/error.h"

namespace velmoran::projects {

// Copies what is left of `in` to `out`; the error is the system's text.
Result<void> copy_file_contents(int in, int out);

}  // namespace velmoran::projects
