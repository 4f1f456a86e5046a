// zip.h: reading ZIP archives (stored and deflated entries, ZIP64) held in memory or in a seekable file.
//
// Nothing an archive says is trusted: every offset and size is checked against the archive's length in
// 64-bit arithmetic, an entry's data is counted as it inflates, and the caller caps how much of it is
// ever produced, so a damaged or hostile archive gives an error text instead of a crash or a bomb.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::zip {

// One central directory record. Sizes and the header offset are ZIP64-resolved.
struct Entry {
    std::string name;  // the bytes the archive holds, unchanged
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
};

// Where the archive's bytes come from: a view of memory or a file read by offset.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `length` bytes at `offset`; false when they are not all there.
    virtual bool read_at(std::uint64_t offset, std::size_t length, char* out) const = 0;
};

class Archive {
public:
    // The bytes must outlive the archive.
    static Result<Archive> open(std::string_view bytes);
    static Result<Archive> open_file(const std::filesystem::path& path);

    // In the central directory's order.
    const std::vector<Entry>& entries() const { return entries_; }
    // By exact name; the first of several entries of one name.
    const Entry* find(std::string_view name) const;

    // Hands the entry's decompressed bytes to `sink` in pieces, stopping once `cap` bytes were given
    // (not an error: a caller that wants to know whether there was more asks for one byte beyond its
    // limit). The checksum is checked when the whole entry was produced.
    Result<void> read(const Entry& entry, std::uint64_t cap,
                      const std::function<void(std::string_view)>& sink) const;
    // The same, collected into one string.
    Result<std::string> read_all(const Entry& entry, std::uint64_t cap) const;

private:
    explicit Archive(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
    static Result<Archive> from_source(std::shared_ptr<const Source> source);
    Result<void> load_directory();

    std::shared_ptr<const Source> source_;
    std::vector<Entry> entries_;
};

}  // namespace velmoran::zip
