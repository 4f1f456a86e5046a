// check.h: how an engine child is started, and the proof that a fresh engine runs at all.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "proc/guard.h"

namespace velmoran::runtime {

inline constexpr std::string_view kCheckFailedPrefix =
    "The downloaded llama.cpp engine doesn't start on this machine";

// An engine child (the version check and every server): the program by its full path, working in its
// own folder, with its folder and then the build folder at the front of LD_LIBRARY_PATH, since the
// release archives carry their shared libraries beside the program but no search path for them.
proc_guard::Command engine_command(const std::filesystem::path& exe,
                                   const std::filesystem::path& build_folder, std::vector<std::string> args);

// Runs "<exe> --version" with both outputs read and `limit` for the whole run, and fails with the
// sentence for what went wrong: the engine could not be started, did not answer in time (its process
// group is killed then), exited with the loader's code, or printed nothing with "version" in it.
// Blocks; call it on a blocking thread.
Result<void> check_engine_version(const std::filesystem::path& exe, const std::filesystem::path& build_folder,
                                  std::chrono::milliseconds limit);

}  // namespace velmoran::runtime
