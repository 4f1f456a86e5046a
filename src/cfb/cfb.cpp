/*
 * Parses a compound file held in memory and hands out its streams by path. open() keeps a view of
 * the bytes and runs load(), which builds the FAT first, since the directory, the mini FAT and the
 * mini stream are all found by following chains in it. load() ends with walk(), which flattens the
 * directory trees into entries_ and, index for index, entry_nodes_. read_stream() goes from a path
 * through those two lists to a node and gathers its sectors.
 */
#include "cfb/cfb.h"

#include <algorithm>
#include <cstring>

#include "base/huge_pages.h"
#include "base/little_endian.h"
#include "base/utf8.h"

namespace velmoran::cfb {

namespace {

using little_endian::u16;
using little_endian::u32;

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kHeaderDifatCount = 109;
constexpr std::size_t kDirectoryEntryBytes = 128;
constexpr std::uint32_t kMiniSectorBytes = 64;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint8_t kTypeStorage = 1;
constexpr std::uint8_t kTypeStream = 2;
constexpr std::uint8_t kTypeRoot = 5;

constexpr std::string_view kDamaged = "The compound file is damaged.";

tl::unexpected<Error> damaged() {
    return fail(std::string(kDamaged));
}

}  // namespace

Result<File> File::open(std::string_view bytes) {
    File file;
    file.bytes_ = bytes;
    TRY(file.load());
    return file;
}

// The sectors of a chain in `table` from `start`, at most `limit` of them. Each sector may appear once:
// a chain that comes back to itself is damaged, not endless.
Result<std::vector<std::uint32_t>> File::chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                               std::uint64_t limit) const {
    // The limit is tested before a sector is added, so a longer chain is an error rather than cut
    // short. With table[5] = 6 and table[6] = kEndOfChain, start 5 gives {5, 6}, but fails under a
    // limit of 1. A start of kEndOfChain gives an empty list.
    std::vector<std::uint32_t> sectors;
    std::vector<bool> seen(table.size(), false);
    for (std::uint32_t at = start; at != kEndOfChain;) {
        if (at >= table.size() || seen[at] || sectors.size() >= limit) return damaged();
        seen[at] = true;
        sectors.push_back(at);
        at = table[at];
    }
    return sectors;
}

Result<std::string> File::read_chain(std::uint32_t start, std::uint64_t size) const {
    // An empty stream returns before its start is looked at; with zero sectors allowed, any start
    // but kEndOfChain would fail in chain().
    if (size == 0) return std::string();
    // Rounds up: 1,000 bytes in 512-byte sectors need (1000 + 511) / 512 = 2. As both the limit
    // and the minimum below, it makes the chain length match the size exactly.
    std::uint64_t needed = (size + sector_size_ - 1) / sector_size_;
    auto sectors = TRY(chain(fat_, start, needed));
    if (sectors.size() < needed) return damaged();
    std::string out;
    huge_pages::reserve(out, static_cast<std::size_t>(size));
    for (std::uint32_t sector : sectors) {
        // The FAT is filled in whole sectors, so it can have entries for sectors past the end of
        // the file; passing chain() doesn't prove the data is there.
        if (sector >= sector_count_) return damaged();
        // The header takes the place of one sector, so sector 0 starts at sector_size_. Widening
        // first keeps the product from wrapping at 32 bits.
        std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * sector_size_;
        std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(sector_size_, size - out.size()));
        out.append(bytes_.data() + offset, length);
    }
    return out;
}

Result<void> File::load() {
    // The length test comes first: the header fields read below, up to the last DIFAT slot ending
    // at 0x4C + 4 * 109 = 512, lie within these bytes.
    if (bytes_.size() < kHeaderBytes || std::memcmp(bytes_.data(), kSignature, sizeof kSignature) != 0)
        return fail("This isn't a compound file.");
    const char* h = bytes_.data();
    std::uint16_t major = u16(h + 0x1A);
    std::uint16_t shift = u16(h + 0x1E);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || u16(h + 0x20) != 6) return damaged();
    sector_size_ = 1u << shift;
    // A 4,096-byte-sector file keeps the rest of its first sector after the header unused.
    if (bytes_.size() < sector_size_) return damaged();
    // A partial sector at the end isn't counted: 2,600 bytes at 512 give 5 - 1 = 4. The test above
    // guarantees one whole sector, so the subtraction can't wrap.
    sector_count_ = bytes_.size() / sector_size_ - 1;
    mini_cutoff_ = u32(h + 0x38);
    const std::uint32_t fat_sectors = u32(h + 0x2C);
    const std::uint32_t first_directory = u32(h + 0x30);
    const std::uint32_t first_mini_fat = u32(h + 0x3C);
    const std::uint32_t mini_fat_sectors = u32(h + 0x40);
    std::uint32_t difat_at = u32(h + 0x44);
    const std::uint32_t difat_sectors = u32(h + 0x48);
    if (fat_sectors > sector_count_ || difat_sectors > sector_count_ || mini_fat_sectors > sector_count_)
        return damaged();

    // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain, whose sectors end with the
    // number of the next one.
    std::vector<std::uint32_t> fat_list;
    fat_list.reserve(fat_sectors);
    for (std::size_t i = 0; i < kHeaderDifatCount && fat_list.size() < fat_sectors; ++i)
        fat_list.push_back(u32(h + 0x4C + 4 * i));
    const std::size_t per_sector = sector_size_ / 4;
    std::vector<bool> seen_difat(sector_count_, false);
    // Runs only when the header's slots weren't enough. A 512-byte sector holds 127 FAT sector
    // numbers plus the link, so 236 FAT sectors need 109 + 127, one DIFAT sector. Needing more
    // DIFAT sectors than the header declares is damage.
    for (std::uint32_t n = 0; fat_list.size() < fat_sectors; ++n) {
        if (n >= difat_sectors || difat_at >= sector_count_ || seen_difat[difat_at]) return damaged();
        seen_difat[difat_at] = true;
        const char* sector = bytes_.data() + (static_cast<std::uint64_t>(difat_at) + 1) * sector_size_;
        for (std::size_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i)
            fat_list.push_back(u32(sector + 4 * i));
        difat_at = u32(sector + 4 * (per_sector - 1));
    }
    fat_.reserve(fat_list.size() * per_sector);
    for (std::uint32_t sector : fat_list) {
        if (sector >= sector_count_) return damaged();
        const char* at = bytes_.data() + (static_cast<std::uint64_t>(sector) + 1) * sector_size_;
        for (std::size_t i = 0; i < per_sector; ++i)
            fat_.push_back(u32(at + 4 * i));
    }

    // The directory: a chain of 128-byte entries.
    auto directory_sectors = TRY(chain(fat_, first_directory, sector_count_));
    std::string directory;
    directory.reserve(directory_sectors.size() * sector_size_);
    for (std::uint32_t sector : directory_sectors) {
        if (sector >= sector_count_) return damaged();
        directory.append(bytes_.data() + (static_cast<std::uint64_t>(sector) + 1) * sector_size_,
                         sector_size_);
    }
    const std::size_t entry_count = directory.size() / kDirectoryEntryBytes;
    if (entry_count == 0) return damaged();
    nodes_.reserve(entry_count);
    for (std::size_t i = 0; i < entry_count; ++i) {
        const char* e = directory.data() + i * kDirectoryEntryBytes;
        Node node;
        // The length counts the terminator. It is capped at the 64-byte name field so that a
        // larger value can't pull in the fields behind it, and made even below because UTF-16
        // units take two bytes.
        std::size_t name_bytes = std::min<std::size_t>(u16(e + 0x40), 64);
        if (name_bytes >= 2) name_bytes -= 2;  // the terminating zero
        utf8::append_utf16le(node.name, std::string_view(e, name_bytes & ~std::size_t{1}));
        node.type = static_cast<std::uint8_t>(e[0x42]);
        node.left = u32(e + 0x44);
        node.right = u32(e + 0x48);
        node.child = u32(e + 0x4C);
        node.start = u32(e + 0x74);
        node.size = u32(e + 0x78);
        // 512-byte-sector files may carry junk in the upper half of the size; only version 4 uses it.
        if (sector_size_ == 4096) node.size |= static_cast<std::uint64_t>(u32(e + 0x7C)) << 32;
        nodes_.push_back(std::move(node));
    }
    // The mini stream below and walk() both take the root from entry 0.
    if (nodes_[0].type != kTypeRoot) return damaged();

    // The mini FAT and the mini stream (held by the root entry) carry the streams below the cutoff.
    if (mini_fat_sectors > 0 && first_mini_fat != kEndOfChain) {
        auto sectors = TRY(chain(fat_, first_mini_fat, sector_count_));
        mini_fat_.reserve(sectors.size() * per_sector);
        for (std::uint32_t sector : sectors) {
            if (sector >= sector_count_) return damaged();
            const char* at = bytes_.data() + (static_cast<std::uint64_t>(sector) + 1) * sector_size_;
            for (std::size_t i = 0; i < per_sector; ++i)
                mini_fat_.push_back(u32(at + 4 * i));
        }
    }
    if (nodes_[0].size > bytes_.size()) return damaged();
    // The root's data is read through the FAT whatever its size, since the mini sectors are cut
    // out of it.
    if (nodes_[0].size > 0) mini_stream_ = TRY(read_chain(nodes_[0].start, nodes_[0].size));
    return walk();
}

Result<void> File::walk() {
    // Each entry may be reached once: a sibling tree or a child link that leads back is damaged.
    std::vector<bool> seen(nodes_.size(), false);
    // The visited set is shared by all storages, so an entry reachable from two of them fails too.
    // The root is marked up front so that no link can lead back to it.
    seen[0] = true;
    // A storage's children form a binary tree through left and right, read here in order.
    auto children_of = [&](std::uint32_t storage) -> Result<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> children, stack;
        std::uint32_t at = nodes_[storage].child;
        // Goes down the left links, stacking entries, then takes one off and turns to its right
        // subtree. With child 2, whose left is 1 and right is 3, the order is 1, 2, 3.
        while (at != kNoStream || !stack.empty()) {
            while (at != kNoStream) {
                if (at >= nodes_.size() || seen[at]) return damaged();
                seen[at] = true;
                stack.push_back(at);
                at = nodes_[at].left;
            }
            std::uint32_t node = stack.back();
            stack.pop_back();
            // Entries of other types are left out of the list, yet their left and right links are
            // still followed.
            if (nodes_[node].type == kTypeStorage || nodes_[node].type == kTypeStream)
                children.push_back(node);
            at = nodes_[node].right;
        }
        return children;
    };
    // Depth first with an explicit stack, so nesting depth costs memory, never the call stack.
    struct Pending {
        std::uint32_t node;
        std::string parent;
    };
    std::vector<Pending> pending;
    auto push_children = [&](std::uint32_t storage, const std::string& path) -> Result<void> {
        auto children = TRY(children_of(storage));
        // Pushed last to first because the stack is popped from the back: of children A and B, A
        // comes off first, and what A holds lands above B.
        for (std::size_t i = children.size(); i-- > 0;)
            pending.push_back({children[i], path});
        return {};
    };
    TRY(push_children(0, ""));
    while (!pending.empty()) {
        // Moved out before the pop, since push_children() below appends to pending and could
        // reallocate it.
        Pending next = std::move(pending.back());
        pending.pop_back();
        const Node& node = nodes_[next.node];
        Entry entry;
        entry.name = node.name;
        entry.kind = node.type == kTypeStorage ? Kind::Storage : Kind::Stream;
        entry.path = next.parent.empty() ? node.name : next.parent + "/" + node.name;
        entry.parent = std::move(next.parent);
        entries_.push_back(entry);
        entry_nodes_.push_back(next.node);
        if (entry.kind == Kind::Storage) TRY(push_children(next.node, entry.path));
    }
    return {};
}

Result<std::string> File::read_stream(std::string_view path) const {
    std::size_t index = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].kind == Kind::Stream && entries_[i].path == path) {
            index = i;
            break;
        }
    if (index == entries_.size()) return fail("The compound file has no stream {}.", path);
    const Node& node = nodes_[entry_nodes_[index]];
    if (node.size > bytes_.size()) return damaged();
    // With a cutoff of 4,096, a stream of 4,096 bytes is read through the FAT and one of 4,095
    // from the mini stream, as 64 mini sectors with 63 bytes in the last.
    if (node.size >= mini_cutoff_) return read_chain(node.start, node.size);

    // A small stream lives in 64-byte sectors of the mini stream.
    std::uint64_t needed = (node.size + kMiniSectorBytes - 1) / kMiniSectorBytes;
    if (node.size == 0) return std::string();
    auto sectors = TRY(chain(mini_fat_, node.start, needed));
    if (sectors.size() < needed) return damaged();
    std::string out;
    out.reserve(node.size);
    for (std::uint32_t sector : sectors) {
        std::uint64_t offset = static_cast<std::uint64_t>(sector) * kMiniSectorBytes;
        std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kMiniSectorBytes, node.size - out.size()));
        // The mini FAT may have entries beyond the mini stream's end. The test covers the bytes
        // needed, not a full mini sector, so a short last one is accepted.
        if (offset + length > mini_stream_.size()) return damaged();
        out.append(mini_stream_.data() + offset, length);
    }
    return out;
}

}  // namespace velmoran::cfb
