/*
 * Replaces the contents of an installed app bundle with those of a downloaded gzip tar, and reads
 * the updater settings and the bundle location. install_downloaded tries swap_app_contents when it
 * is given a bundle and otherwise, or after a failed swap, hands the update to the updater's own
 * install. The swap unpacks into a staging folder, finds the new Contents there, then makes two
 * renames by way of a holding folder, so the old contents stay on disk until the new ones are in
 * place. An interrupted swap leaves these folders inside the bundle, which is why
 * clean_update_folders runs before a swap as well as after it.
 */
#include "updates/app_update.h"

#include <string>
#include <system_error>

#include "json/reader.h"
#include "log/log.h"
#include "proc/guard.h"
#include "runtime/archive_library.h"

namespace velmoran::app_update {

namespace fs = std::filesystem;

namespace {

// The updater's entry of the plugin table; none when the settings hold none.
std::optional<json::Value> updater_entry(std::string_view plugin_settings) {
    auto table = json::parse(plugin_settings);
    if (!table || !table->is_object()) return std::nullopt;
    const json::Value* updater = table->as_object().find("updater");
    if (!updater || !updater->is_object()) return std::nullopt;
    // Returned as a copy, because the pointer leads into the parsed table, which ends with this
    // function.
    return *updater;
}

}  // namespace

Result<std::string> updater_endpoint(std::string_view plugin_settings) {
    auto updater = updater_entry(plugin_settings);
    // A missing updater entry becomes a null pointer here, so an absent, mistyped or empty setting
    // ends in the same error below.
    const json::Value* endpoints = updater ? updater->as_object().find("endpoints") : nullptr;
    if (!endpoints || !endpoints->is_array() || endpoints->as_array().empty() ||
        !endpoints->as_array().front().is_string())
        return fail("This build has no updater endpoint.");
    return endpoints->as_array().front().as_string();
}

Result<std::string> updater_pubkey(std::string_view plugin_settings) {
    auto updater = updater_entry(plugin_settings);
    const json::Value* key = updater ? updater->as_object().find("pubkey") : nullptr;
    if (!key || !key->is_string() || key->as_string().empty()) return fail("This build has no updater key.");
    return key->as_string();
}

std::optional<fs::path> bundle_of_executable(const fs::path& executable) {
    fs::path folder = executable;
    for (int level = 0; level < 3; ++level) {
        // The parent of "/" is "/" again, so a path that runs out of steps is turned down here:
        // "/a/b" is "/" after two rounds and stops at the third.
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    // Just the path's text is judged, not the disk: "/Apps/X.app/Contents/MacOS/x" gives
    // "/Apps/X.app". A folder named exactly ".app" has an empty extension and gives nothing.
    if (!folder.has_relative_path() || folder.extension() != ".app") return std::nullopt;
    return folder;
}

std::optional<fs::path> bundle_path() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return std::nullopt;
    return bundle_of_executable(executable);
}

void clean_update_folders(const fs::path& bundle) {
    std::error_code ec;
    fs::remove_all(bundle / kStagingName, ec);
    // An error from is_directory counts as "no Contents" too, so in doubt the holding folder
    // stays.
    if (fs::is_directory(bundle / kContentsName, ec)) fs::remove_all(bundle / kHoldingName, ec);
}

namespace {

// Reads the archive from memory in pieces, as a stream would come.
struct MemorySource {
    // Borrowed: the vector must outlive the reading and stay unchanged, since read_piece hands out
    // pointers into it.
    const std::vector<std::uint8_t>* bytes;
    std::size_t offset = 0;
};

// libarchive's read callback. It copies nothing and points the buffer at the next piece; a return
// of 0 means the end. An archive of 70 KiB comes as 32768, 32768 and 6144 bytes, then 0.
la_ssize_t read_piece(struct archive*, void* data, const void** buffer) {
    auto* source = static_cast<MemorySource*>(data);
    const std::size_t left = source->bytes->size() - source->offset;
    const std::size_t n = std::min(left, kArchiveReadBytes);
    *buffer = source->bytes->data() + source->offset;
    source->offset += n;
    return static_cast<la_ssize_t>(n);
}

// The entry's path inside the staging folder: leading "/" dropped; none when a step is "..".
std::optional<std::string> staged_path(std::string_view name) {
    // Joining a folder with an absolute path yields the absolute path alone, so a "/" left in
    // front would lead out of the staging folder.
    while (name.starts_with('/'))
        name.remove_prefix(1);
    std::string_view rest = name;
    // Steps are compared whole: "a/../b" and "a/.." are turned down, while "a..b" passes.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return std::nullopt;
        if (slash == rest.npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Names that were empty or made up of slashes alone have nothing left to create.
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Owns both libarchive handles, so each early return in unpack frees them. The error text is
// formatted into the result before the destructor runs.
struct ArchiveReader {
    struct archive* read = archive_read_new();
    struct archive* disk = archive_write_disk_new();
    ~ArchiveReader() {
        archive_read_free(read);
        archive_write_free(disk);
    }
};

Result<void> unpack(const std::vector<std::uint8_t>& archive, const fs::path& into) {
    // Must come before the first libarchive call: with a failure recorded, none of its functions
    // is used.
    if (const std::string& failure = archive_library().failure; !failure.empty())
        return fail("unpacking the update: {}", failure);
    auto unpacking = [](struct archive* a) {
        return fail("unpacking the update: {}", archive_error_string(a));
    };
    ArchiveReader reader;
    archive_read_support_filter_gzip(reader.read);
    archive_read_support_format_tar(reader.read);
    archive_write_disk_set_options(reader.disk, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                    ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                    ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    MemorySource source{&archive};
    if (archive_read_open(reader.read, &source, nullptr, read_piece, nullptr) != ARCHIVE_OK)
        return unpacking(reader.read);
    std::error_code ec;
    fs::create_directories(into, ec);
    if (ec) return fail("unpacking the update: {}", ec.message());
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.read, &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse, so "below ARCHIVE_WARN" means a real failure;
        // a warning lets the unpacking go on. The same test is used for the other calls below.
        if (r < ARCHIVE_WARN) return unpacking(reader.read);
        // A plain tar would read too; the update is only ever served compressed.
        if (archive_filter_code(reader.read, 0) != ARCHIVE_FILTER_GZIP)
            return fail("unpacking the update: the archive isn't gzip-compressed");
        auto path = staged_path(archive_entry_pathname(entry));
        if (!path) {
            archive_read_data_skip(reader.read);
            continue;
        }
        archive_entry_set_pathname(entry, (into / *path).c_str());
        // A hard link names its target by the path inside the archive, so the target needs the
        // same check and the same move into the staging folder as the entry's own path.
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target = staged_path(link);
            if (!target) {
                archive_read_data_skip(reader.read);
                continue;
            }
            archive_entry_set_hardlink(entry, (into / *target).c_str());
        }
        if (archive_write_header(reader.disk, entry) < ARCHIVE_WARN) return unpacking(reader.disk);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            // Each block carries its own offset, which is passed on to the disk writer so that
            // gaps in sparse files keep their place.
            const int d = archive_read_data_block(reader.read, &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d < ARCHIVE_WARN) return unpacking(reader.read);
            if (archive_write_data_block(reader.disk, block, size, offset) < ARCHIVE_WARN)
                return unpacking(reader.disk);
        }
        if (archive_write_finish_entry(reader.disk) < ARCHIVE_WARN) return unpacking(reader.disk);
    }
    // Folder modes and times are applied at the close, after the files inside are written. The
    // destructor would close as well, but its result would be lost.
    if (archive_write_close(reader.disk) < ARCHIVE_WARN) return unpacking(reader.disk);
    return {};
}

// Looks exactly one level down: an archive holding "X.app/Contents" gives staging/X.app/Contents,
// whereas a Contents at the archive's top isn't found. With several matches, the first in the
// directory's unspecified order is taken.
Result<fs::path> new_contents(const fs::path& staging) {
    std::error_code ec;
    fs::directory_iterator listing(staging, ec);
    if (ec) return fail(ec.message());
    for (const auto& entry : listing) {
        std::error_code entry_ec;
        const fs::path candidate = entry.path() / kContentsName;
        if (fs::is_directory(candidate, entry_ec)) return candidate;
    }
    return fail("the update has no Contents folder");
}

// An empty ops.rename, the default, means the real file system call.
std::error_code rename_with(const SwapOps& ops, const fs::path& from, const fs::path& to) {
    if (ops.rename) return ops.rename(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

Result<void> swap_steps(const fs::path& bundle, const std::vector<std::uint8_t>& archive,
                        const SwapOps& ops) {
    // Staging and holding lie inside the bundle, next to Contents, so that the moves can be plain
    // renames, which don't work across file systems.
    const fs::path staging = bundle / kStagingName;
    const fs::path holding = bundle / kHoldingName;
    const fs::path contents = bundle / kContentsName;
    // Unpacking and the search for the new Contents come first; if either fails, the old contents
    // haven't been touched.
    TRY(unpack(archive, staging));
    auto fresh = TRY(new_contents(staging));
    if (auto ec = rename_with(ops, contents, holding))
        return fail("moving the old Contents: {}", ec.message());
    // If the move back fails too, its error is dropped and the first one reported. Contents is
    // then missing, so the clean-up that follows keeps the holding folder.
    if (auto ec = rename_with(ops, fresh, contents)) {
        (void)rename_with(ops, holding, contents);
        return fail("moving the new Contents in: {}", ec.message());
    }
    return {};
}

}  // namespace

Result<void> swap_app_contents(const fs::path& bundle, const std::vector<std::uint8_t>& archive,
                               const SwapOps& ops) {
    // Leftovers would spoil this run: old staged files would mix with the new ones, and a filled
    // holding folder would make the first rename fail.
    clean_update_folders(bundle);
    auto swapped = swap_steps(bundle, archive, ops);
    // Runs before the result is looked at, so that a failed swap is cleaned up as well.
    clean_update_folders(bundle);
    if (!swapped) return swapped;
    // The system notices a changed bundle by its folder's time.
    proc_guard::Command touch;
    touch.program = "/usr/bin/touch";
    touch.args = {bundle.string()};
    touch.stdin_mode = touch.stdout_mode = touch.stderr_mode = proc_guard::Stdio::Null;
    // The new contents are already in place, so a touch that can't start or fails doesn't turn the
    // swap into an error.
    if (auto child = proc_guard::spawn(std::move(touch))) child->process->wait();
    return {};
}

Result<void> install_downloaded(const DownloadedUpdate& update, framework::Updater& updater,
                                const std::optional<fs::path>& bundle, const SwapOps& ops) {
    if (bundle) {
        auto swapped = swap_app_contents(*bundle, update.archive, ops);
        if (swapped) return {};
        log::warn(kLogTarget, "update: couldn't swap the app's contents ({}); using the updater's install",
                  swapped.error().message);
    }
    return updater.install(update.update, update.archive);
}

}  // namespace velmoran::app_update
