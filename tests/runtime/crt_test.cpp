// The installation's C runtime files beside an engine: what is copied, what is left alone, the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/crt.h"
#include "runtime/support.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The first bytes of an ELF program: magic, class, byte order, then e_machine at offset 18.
std::string elf_head(unsigned char elf_class, unsigned char order, unsigned machine) {
    // 64 bytes is the size of a 64-bit ELF header. Fields that are not set below stay zero.
    std::string head(64, '\0');
    head[0] = 0x7F;
    head[1] = 'E';
    head[2] = 'L';
    head[3] = 'F';
    head[4] = static_cast<char>(elf_class);
    head[5] = static_cast<char>(order);
    // The low byte is written first whatever `order` says: 183 becomes B7 00. The big-endian case
    // therefore differs from the x86-64 head in byte 5 alone.
    head[18] = static_cast<char>(machine & 0xFF);
    head[19] = static_cast<char>(machine >> 8);
    return head;
}

// Class 2 is 64-bit, order 1 is little-endian and machine 62 is x86-64, the one combination these
// tests expect files to be copied for.
const std::string kX86_64 = elf_head(2, 1, 62);

struct Layout {
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    fs::path crt = dir / "app/crt";
    fs::path engine = dir / "engine/bin/llama-server";
    fs::path folder = dir / "engine/bin";
    fs::path list = dir / "engine/bin/crt-from-app.txt";

    // Writes only the engine. The source folder does not exist until a test puts a file into it,
    // which the first test relies on.
    explicit Layout(const std::string& engine_head = kX86_64) { write_file(engine, engine_head); }

    std::vector<std::string> engine_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Sorted because a directory listing has no fixed order and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(RuntimeCrt, NoSourceFolderDoesNothing) {
    Layout layout;
    // A source folder that does not exist and no source folder at all are treated alike, and no
    // list file is left behind either.
    provide_crt(layout.engine, layout.crt);
    provide_crt(layout.engine, std::nullopt);
    EXPECT_EQ(layout.engine_files(), std::vector<std::string>{"llama-server"});
}

TEST(RuntimeCrt, SuppliesMissingFilesAndListsThemInOrder) {
    Layout layout;
    write_file(layout.crt / "c.so", "ccc");
    // The old list is out of order, has a CRLF and names files that are not on disk. Its names are
    // kept, merged with the new one, sorted and written back with plain line feeds and none at the
    // end.
    write_file(layout.list, "b.so\r\na.so");
    provide_crt(layout.engine, layout.crt);
    EXPECT_EQ(read_file(layout.folder / "c.so"), "ccc");
    EXPECT_EQ(read_file(layout.list), "a.so\nb.so\nc.so");
    EXPECT_EQ(layout.engine_files(), (std::vector<std::string>{"c.so", "crt-from-app.txt", "llama-server"}));
}

TEST(RuntimeCrt, LeavesTheEnginesOwnFilesAlone) {
    Layout layout;
    write_file(layout.crt / "libgomp.so.1", "the app's, longer");
    // The name is not on the list, so the file counts as the engine's own and stays even though
    // its size differs. As nothing was supplied, no list is written.
    write_file(layout.folder / "libgomp.so.1", "engine's");
    provide_crt(layout.engine, layout.crt);
    EXPECT_EQ(read_file(layout.folder / "libgomp.so.1"), "engine's");
    EXPECT_FALSE(fs::exists(layout.list));
}

TEST(RuntimeCrt, ReplacesItsOwnFilesOnlyWhenTheSizeDiffers) {
    Layout layout;
    write_file(layout.crt / "same.so", "new1");
    // Only sizes are compared. "new1" and "old1" both have 4 bytes, so the old file stays despite
    // its other contents, while 3 bytes against 14 gets replaced.
    write_file(layout.crt / "grown.so", "new and longer");
    write_file(layout.folder / "same.so", "old1");
    write_file(layout.folder / "grown.so", "old");
    // The list is what marks both files as supplied earlier; without it they would count as the
    // engine's own and stay untouched.
    write_file(layout.list, "grown.so\nsame.so");
    provide_crt(layout.engine, layout.crt);
    EXPECT_EQ(read_file(layout.folder / "same.so"), "old1");
    EXPECT_EQ(read_file(layout.folder / "grown.so"), "new and longer");
    EXPECT_EQ(read_file(layout.list), "grown.so\nsame.so");
    // No temporary copy is left behind.
    EXPECT_EQ(layout.engine_files(),
              (std::vector<std::string>{"crt-from-app.txt", "grown.so", "llama-server", "same.so"}));
}

TEST(RuntimeCrt, CopiesOnlyBesideX86_64Programs) {
    struct Case {
        std::string_view name;
        std::string head;
    };
    // The first three heads differ from the accepted one in a single field each. The PE head has
    // the full 64 bytes but another magic, and the short one ends right after the ELF magic,
    // before the fields that would be read.
    const Case cases[] = {
        {"aarch64", elf_head(2, 1, 183)},
        {"32-bit", elf_head(1, 1, 62)},
        {"big-endian", elf_head(2, 2, 62)},
        {"PE", "MZ" + std::string(62, '\0')},
        {"short",
         "\x7F"
         "ELF"},
    };
    for (const auto& c : cases) {
        Layout layout(c.head);
        write_file(layout.crt / "a.so", "a");
        // An existing list shows that a refused engine leaves it as it was, instead of adding a.so
        // or rewriting it.
        write_file(layout.list, "z.so");
        provide_crt(layout.engine, layout.crt);
        EXPECT_FALSE(fs::exists(layout.folder / "a.so")) << c.name;
        EXPECT_EQ(read_file(layout.list), "z.so") << c.name;
    }
}

}  // namespace
}  // namespace velmoran::runtime
