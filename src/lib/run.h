// run.h: the desktop program from process start to exit: the application context, the single instance,
// the window and, when the window closes, the shut-down.
#pragma once

namespace velmoran::lib {

// Brings the application up on the main thread and returns when its event loop has ended, with the
// process exit code: 0 after a clean exit, and 0 at once when another instance took this launch over.
// A context that can't be built or an application that can't be built ends the process with code 101.
int run(int argc, char** argv);

}  // namespace velmoran::lib
