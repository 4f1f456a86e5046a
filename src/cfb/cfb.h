// cfb.h: reading OLE compound files (the container of Word 97 documents and older Office files) held in
// memory: sectors of 512 or 4,096 bytes, the DIFAT, FAT, mini FAT and mini stream, and the directory.
//
// Nothing the file says is trusted: chains are followed with a step bound and a visited set, so a loop
// is an error and never a hang; the directory tree is walked with an explicit stack; a stream that
// claims more bytes than the file holds is refused before anything is allocated for it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::cfb {

enum class Kind : std::uint8_t { Storage, Stream };

struct Entry {
    std::string name;  // UTF-8
    Kind kind = Kind::Stream;
    std::string path;    // the names from the root down, joined with "/" (the root itself is not named)
    std::string parent;  // the path of the storage holding it; "" for the root's children
};

class File {
public:
    // The bytes must outlive the file.
    static Result<File> open(std::string_view bytes);

    // Every entry below the root, depth first (a storage right before what it holds), each storage's
    // children in the directory's own order.
    const std::vector<Entry>& entries() const { return entries_; }

    // A stream by its "/" path, read whole.
    Result<std::string> read_stream(std::string_view path) const;

private:
    struct Node {
        std::uint32_t left, right, child, start;
        std::uint64_t size;
        std::uint8_t type;
        std::string name;
    };
    File() = default;
    Result<void> load();
    Result<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                             std::uint64_t limit) const;
    Result<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;
    Result<void> walk();

    std::string_view bytes_;
    std::uint32_t sector_size_ = 512;
    std::uint64_t sector_count_ = 0;  // whole sectors after the header
    std::uint32_t mini_cutoff_ = 4096;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::string mini_stream_;
    std::vector<Node> nodes_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> entry_nodes_;  // the directory entry behind each of entries_
};

}  // namespace velmoran::cfb
