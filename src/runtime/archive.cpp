#include "runtime/archive.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_entry.h"
#include "base/unique_fd.h"
#include "runtime/archive_library.h"
#include "runtime/failure.h"

namespace velmoran::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

// libarchive's own guards against paths that leave the destination. They do not cover link targets or
// device nodes; check_entry does.
constexpr int kDiskFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                           ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// The path's parts without empty and "." parts.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

bool climbs(const std::vector<std::string_view>& parts) {
    for (auto part : parts)
        if (part == "..") return true;
    return false;
}

// Whether a link at `link_parts` whose target is `target` stays inside the destination. The target may
// only climb at its start, no higher than the link's own folder, and then only descend: every folder
// that holds a link is a real folder (the unpacker never writes through links), so a target of this
// shape stays inside however the links along it resolve.
bool link_stays_inside(const std::vector<std::string_view>& link_parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    auto parts = parts_of(target);
    std::size_t ups = 0;
    while (ups < parts.size() && parts[ups] == "..")
        ++ups;
    if (ups > link_parts.size() - 1) return false;
    for (std::size_t i = ups; i < parts.size(); ++i)
        if (parts[i] == "..") return false;
    return true;
}

std::string normal_form(const std::vector<std::string_view>& parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

class Unpacker {
public:
    Unpacker(int fd, std::string archive_text) : fd_(fd), archive_text_(std::move(archive_text)) {}

    Result<void> run() {
        reader_ = archive_read_new();
        writer_ = archive_write_disk_new();
        if (!reader_ || !writer_) return failed("out of memory");
        archive_read_support_filter_gzip(reader_);
        archive_read_support_format_tar(reader_);
        archive_read_support_format_zip(reader_);
        archive_write_disk_set_options(writer_, kDiskFlags);
        if (archive_read_open_fd(reader_, fd_, kReadBlock) != ARCHIVE_OK) return failed(message_of(reader_));

        for (;;) {
            archive_entry* entry = nullptr;
            int r = archive_read_next_header(reader_, &entry);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return failed(message_of(reader_));
            TRY(check_entry(entry));
            if (archive_write_header(writer_, entry) < ARCHIVE_WARN) return failed(message_of(writer_));
            TRY(copy_data());
            if (archive_write_finish_entry(writer_) < ARCHIVE_WARN) return failed(message_of(writer_));
        }
        if (archive_write_close(writer_) < ARCHIVE_WARN) return failed(message_of(writer_));
        return {};
    }

    ~Unpacker() {
        if (reader_) archive_read_free(reader_);
        if (writer_) archive_write_free(writer_);
    }

private:
    static std::string message_of(archive* a) {
        const char* text = archive_error_string(a);
        return text ? text : "unknown error";
    }

    tl::unexpected<Error> failed(std::string_view why) const {
        return fail("Could not extract {}: {}", archive_text_, why);
    }

    Result<void> check_entry(archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        if (!raw || !*raw) return failed("an entry has no name");
        const std::string_view path = raw;
        const auto parts = parts_of(path);
        if (path.front() == '/' || parts.empty() || climbs(parts))
            return failed(fmt::format("Refusing to unpack {}: it leads outside the engine folder", path));

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            // A hard link may only give a second name to a file this archive has already unpacked.
            if (!unpacked_files_.count(normal_form(parts_of(hardlink))) || climbs(parts_of(hardlink)) ||
                *hardlink == '/')
                return failed(
                    fmt::format("Refusing to unpack {}: it links to {}, which is no file unpacked before it",
                                path, hardlink));
            return {};
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
                unpacked_files_.insert(normal_form(parts));
                return {};
            case AE_IFDIR:
                return {};
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_stays_inside(parts, target))
                    return failed(
                        fmt::format("Refusing to unpack {}: its link leads outside the engine folder", path));
                return {};
            }
            default:
                return failed(
                    fmt::format("Refusing to unpack {}: it is not a file, a folder or a link", path));
        }
    }

    Result<void> copy_data() {
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(reader_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) return {};
            if (r < ARCHIVE_WARN) return failed(message_of(reader_));
            if (archive_write_data_block(writer_, block, size, offset) < ARCHIVE_WARN)
                return failed(message_of(writer_));
        }
    }

    int fd_;
    std::string archive_text_;
    archive* reader_ = nullptr;
    archive* writer_ = nullptr;
    std::set<std::string> unpacked_files_;
};

}  // namespace

Result<void> extract_archive(const fs::path& archive, const fs::path& destination) {
    if (const std::string& failure = archive_library().failure; !failure.empty())
        return fail("Could not extract the engine: {}", failure);
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Could not extract the engine: {}", os_error_text(errno));

    // The unpacker writes entries relative to the working folder, which the thread that runs it takes as
    // its own: no other thread of the app sees it move.
    Result<void> outcome;
    auto work = [&] {
        if (::unshare(CLONE_FS) != 0 || ::chdir(destination.c_str()) != 0) {
            outcome = fail("Could not extract the engine: {}", os_error_text(errno));
            return;
        }
        outcome = Unpacker(fd.get(), archive.string()).run();
    };
    try {
        std::thread([&work] {
            velmoran::threads::enter("unpack");
            work();
        }).join();
    } catch (const std::system_error& error) {
        return fail("Could not extract the engine: {}", os_error_text(error.code().value()));
    }
    return outcome;
}

}  // namespace velmoran::runtime
