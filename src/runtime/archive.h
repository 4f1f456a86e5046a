// archive.h: unpacking an engine archive (.tar.gz or .zip) into its build folder, in process.
//
// Only files, folders and links are unpacked. A path that is absolute or climbs with "..", a link that
// leads out of the folder, a hard link to anything but a file unpacked before it, and every other
// kind of entry (devices, pipes, sockets) stop the unpacking. Owners and set-id bits are not restored.
#pragma once
#include <filesystem>

#include "base/error.h"

namespace velmoran::runtime {

// Blocks until done; call it on a blocking thread. An archive that can't be opened fails with "Could not
// extract the engine: {the system's text}"; a damaged or refused entry with "Could not extract
// {archive}: {what was wrong}". What was unpacked before a failure stays.
Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace velmoran::runtime
