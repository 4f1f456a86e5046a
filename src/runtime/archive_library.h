// archive_library.h (runtime): the archive reader (libarchive), opened when an archive is first
// unpacked rather than linked: most runs never unpack one, and it brings seven libraries of its own.
// Each file that includes this gets `archive_library()` and the reader's functions as objects of the
// same names (see base/loaded_later.h); check `archive_library().failure` before the first call.
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include "base/loaded_later.h"

namespace velmoran {
namespace {

#define VELMORAN_ARCHIVE_CALLS(X)       \
    X(archive_entry_filetype)           \
    X(archive_entry_hardlink)           \
    X(archive_entry_pathname)           \
    X(archive_entry_set_hardlink)       \
    X(archive_entry_set_pathname)       \
    X(archive_entry_symlink)            \
    X(archive_error_string)             \
    X(archive_filter_code)              \
    X(archive_read_data_block)          \
    X(archive_read_data_skip)           \
    X(archive_read_free)                \
    X(archive_read_new)                 \
    X(archive_read_next_header)         \
    X(archive_read_open)                \
    X(archive_read_open_fd)             \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_format_tar)  \
    X(archive_read_support_format_zip)  \
    X(archive_write_close)              \
    X(archive_write_data_block)         \
    X(archive_write_disk_new)           \
    X(archive_write_disk_set_options)   \
    X(archive_write_finish_entry)       \
    X(archive_write_free)               \
    X(archive_write_header)

VELMORAN_LOADED_LATER(archive_library, "libarchive.so.13", VELMORAN_ARCHIVE_CALLS)
#undef VELMORAN_ARCHIVE_CALLS

}  // namespace
}  // namespace velmoran
