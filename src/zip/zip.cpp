#include "zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/huge_pages.h"
#include "base/little_endian.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace velmoran::zip {

namespace {

using little_endian::u16;
using little_endian::u32;
using little_endian::u64;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;
// The end record sits at most its own size plus the longest comment (65,535 bytes) before the end.
constexpr std::uint64_t kEndSearchBytes = kEndRecordBytes + 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// Input and output are moved in pieces of this size, so memory stays flat whatever the entry's size.
constexpr std::size_t kChunkBytes = 64 * 1024;

constexpr std::string_view kNotAnArchive = "This isn't a ZIP archive (or it is damaged).";

// Whether [offset, offset + length) lies inside a range of `total` bytes, without overflowing.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
    return offset <= total && length <= total - offset;
}

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, std::size_t length, char* out) const override {
        if (!inside(offset, length, bytes_.size())) return false;
        std::memcpy(out, bytes_.data() + offset, length);
        return true;
    }

private:
    std::string_view bytes_;
};

class FileSource final : public Source {
public:
    FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, std::size_t length, char* out) const override {
        if (!inside(offset, length, size_)) return false;
        while (length > 0) {
            ssize_t got = ::pread(fd_.get(), out, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    UniqueFd fd_;
    std::uint64_t size_;
};

std::string damaged(const Entry& entry) {
    return fmt::format("The archive entry {} is damaged.", entry.name);
}

// Takes the ZIP64 values of an entry from its extra field: each one present only where the 32-bit field
// holds its all-ones marker, in the order uncompressed size, compressed size, header offset.
bool apply_zip64(Entry& entry, std::string_view extra, bool size_marked, bool compressed_marked,
                 bool offset_marked) {
    while (extra.size() >= 4) {
        std::uint16_t id = u16(extra.data());
        std::uint16_t length = u16(extra.data() + 2);
        if (length > extra.size() - 4) return false;
        std::string_view body = extra.substr(4, length);
        extra.remove_prefix(4 + length);
        if (id != kZip64ExtraId) continue;
        auto take = [&](std::uint64_t& field) {
            if (body.size() < 8) return false;
            field = u64(body.data());
            body.remove_prefix(8);
            return true;
        };
        if (size_marked && !take(entry.size)) return false;
        if (compressed_marked && !take(entry.compressed_size)) return false;
        if (offset_marked && !take(entry.header_offset)) return false;
        return true;
    }
    // A marker without its extra field: the 32-bit value stands, and checks on it will fail later.
    return true;
}

}  // namespace

Result<Archive> Archive::open(std::string_view bytes) {
    return from_source(std::make_shared<MemorySource>(bytes));
}

Result<Archive> Archive::open_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Couldn't open the archive: {}", os_error_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail("Couldn't open the archive: {}", os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotAnArchive));
    return from_source(std::make_shared<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

Result<Archive> Archive::from_source(std::shared_ptr<const Source> source) {
    Archive archive(std::move(source));
    TRY(archive.load_directory());
    return archive;
}

Result<void> Archive::load_directory() {
    const std::uint64_t total = source_->size();
    if (total < kEndRecordBytes) return fail(std::string(kNotAnArchive));
    std::uint64_t tail_length = std::min(total, kEndSearchBytes);
    std::string tail(tail_length, '\0');
    if (!source_->read_at(total - tail_length, tail_length, tail.data()))
        return fail(std::string(kNotAnArchive));

    // The last end record whose comment length reaches exactly to the end; failing that, the last one.
    std::size_t end_at = std::string::npos;
    for (std::size_t i = tail.size() - kEndRecordBytes + 1; i-- > 0;) {
        if (u32(tail.data() + i) != kEndSignature) continue;
        if (end_at == std::string::npos) end_at = i;
        if (i + kEndRecordBytes + u16(tail.data() + i + 20) == tail.size()) {
            end_at = i;
            break;
        }
    }
    if (end_at == std::string::npos) return fail(std::string(kNotAnArchive));
    const char* end = tail.data() + end_at;
    const std::uint64_t end_offset = total - tail_length + end_at;
    std::uint64_t count = u16(end + 10);
    std::uint64_t directory_size = u32(end + 12);
    std::uint64_t directory_offset = u32(end + 16);

    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        char locator[kZip64LocatorBytes];
        if (end_offset >= kZip64LocatorBytes &&
            source_->read_at(end_offset - kZip64LocatorBytes, kZip64LocatorBytes, locator) &&
            u32(locator) == kZip64LocatorSignature) {
            std::uint64_t record_offset = u64(locator + 8);
            char record[kZip64EndBytes];
            if (!source_->read_at(record_offset, kZip64EndBytes, record) || u32(record) != kZip64EndSignature)
                return fail(std::string(kNotAnArchive));
            count = u64(record + 32);
            directory_size = u64(record + 40);
            directory_offset = u64(record + 48);
        }
    }
    if (!inside(directory_offset, directory_size, total)) return fail(std::string(kNotAnArchive));
    // Each record takes at least its fixed part, so the count cannot ask for more than the bytes allow.
    if (count > directory_size / kCentralBytes) return fail(std::string(kNotAnArchive));

    std::string directory(directory_size, '\0');
    if (!source_->read_at(directory_offset, directory_size, directory.data()))
        return fail(std::string(kNotAnArchive));
    entries_.reserve(count);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (directory.size() - at < kCentralBytes) return fail(std::string(kNotAnArchive));
        const char* record = directory.data() + at;
        if (u32(record) != kCentralSignature) return fail(std::string(kNotAnArchive));
        std::size_t name_length = u16(record + 28);
        std::size_t extra_length = u16(record + 30);
        std::size_t comment_length = u16(record + 32);
        std::size_t variable = name_length + extra_length + comment_length;
        if (directory.size() - at - kCentralBytes < variable) return fail(std::string(kNotAnArchive));
        Entry entry;
        entry.flags = u16(record + 8);
        entry.method = u16(record + 10);
        entry.crc32 = u32(record + 16);
        entry.compressed_size = u32(record + 20);
        entry.size = u32(record + 24);
        entry.header_offset = u32(record + 42);
        entry.name.assign(record + kCentralBytes, name_length);
        std::string_view extra(record + kCentralBytes + name_length, extra_length);
        if (!apply_zip64(entry, extra, entry.size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                         entry.header_offset == 0xFFFFFFFF))
            return fail(std::string(kNotAnArchive));
        entries_.push_back(std::move(entry));
        at += kCentralBytes + variable;
    }
    return {};
}

const Entry* Archive::find(std::string_view name) const {
    for (const auto& entry : entries_)
        if (entry.name == name) return &entry;
    return nullptr;
}

Result<void> Archive::read(const Entry& entry, std::uint64_t cap,
                           const std::function<void(std::string_view)>& sink) const {
    if (entry.flags & kFlagEncrypted)
        return fail("The archive entry {} is encrypted, and encrypted entries can't be read.", entry.name);
    if (entry.method != kMethodStored && entry.method != kMethodDeflate)
        return fail("The archive entry {} uses a compression method that can't be read (method {}).",
                    entry.name, entry.method);
    // The data begins after the local header, whose name and extra lengths may differ from the central
    // record's; its sizes are not used (they may be zero when a data descriptor follows).
    char local[kLocalBytes];
    if (!source_->read_at(entry.header_offset, kLocalBytes, local) || u32(local) != kLocalSignature)
        return fail(damaged(entry));
    std::uint64_t data_offset = entry.header_offset + kLocalBytes + u16(local + 26) + u16(local + 28);
    if (!inside(data_offset, entry.compressed_size, source_->size())) return fail(damaged(entry));
    if (entry.method == kMethodStored && entry.compressed_size != entry.size) return fail(damaged(entry));

    const std::uint64_t wanted = std::min(cap, entry.size);
    std::uint64_t produced = 0;
    uLong crc = ::crc32(0, nullptr, 0);
    auto give = [&](const char* data, std::size_t length) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
        sink(std::string_view(data, length));
        produced += length;
    };

    std::string input(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, entry.compressed_size)),
                      '\0');
    std::uint64_t consumed = 0;
    if (entry.method == kMethodStored) {
        while (produced < wanted) {
            std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), wanted - produced));
            if (!source_->read_at(data_offset + consumed, length, input.data())) return fail(damaged(entry));
            consumed += length;
            give(input.data(), length);
        }
    } else {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(damaged(entry));
        struct Ender {
            z_stream* z;
            ~Ender() { inflateEnd(z); }
        } ender{&z};
        std::string output(kChunkBytes, '\0');
        // Feeds the next piece of compressed data once zlib has taken the last; false on a read failure.
        auto refill = [&] {
            if (z.avail_in != 0 || consumed == entry.compressed_size) return true;
            std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(input.size(), entry.compressed_size - consumed));
            if (!source_->read_at(data_offset + consumed, length, input.data())) return false;
            consumed += length;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = static_cast<uInt>(length);
            return true;
        };
        // True when zlib can make no progress: the compressed data ran out before the stream ended.
        auto starved = [&](int status) {
            return status == Z_BUF_ERROR && z.avail_in == 0 && consumed == entry.compressed_size;
        };
        bool ended = false;
        while (produced < wanted && !ended) {
            if (!refill()) return fail(damaged(entry));
            // Never ask for more than is still wanted: this is what bounds a bomb.
            std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(output.size(), wanted - produced));
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(room);
            int status = inflate(&z, Z_NO_FLUSH);
            if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) || starved(status))
                return fail(damaged(entry));
            std::size_t got = room - z.avail_out;
            if (got > 0) give(output.data(), got);
            ended = status == Z_STREAM_END;
        }
        if (!ended && produced == entry.size) {
            // Every declared byte is out; the stream must end here, or the entry is longer than it says.
            char probe;
            for (;;) {
                if (!refill()) return fail(damaged(entry));
                z.next_out = reinterpret_cast<Bytef*>(&probe);
                z.avail_out = 1;
                int status = inflate(&z, Z_NO_FLUSH);
                if (z.avail_out == 0 || (status != Z_OK && status != Z_STREAM_END) || starved(status))
                    return fail(damaged(entry));
                if (status == Z_STREAM_END) break;
            }
            ended = true;
        }
        if (ended && produced != entry.size) return fail(damaged(entry));
    }
    if (produced == entry.size && crc != entry.crc32)
        return fail("The archive entry {} is damaged (its checksum doesn't match).", entry.name);
    return {};
}

Result<std::string> Archive::read_all(const Entry& entry, std::uint64_t cap) const {
    std::string out;
    // Room for what the entry may give under the cap, once, so that the string never doubles past it
    // (a doubling at 64 MiB would briefly hold three times that). The declared size may lie, so a cap
    // the caller left open reserves nothing beyond kMaxReserve.
    constexpr std::uint64_t kMaxReserve = 256ull << 20;
    std::uint64_t expected = std::min(entry.size, cap);
    if (expected <= kMaxReserve) huge_pages::reserve(out, static_cast<std::size_t>(expected));
    TRY(read(entry, cap, [&](std::string_view piece) { out.append(piece); }));
    return out;
}

}  // namespace velmoran::zip
