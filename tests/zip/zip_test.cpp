/*
 * Opens small ZIP fixtures through Archive and checks the names, the contents and the exact error
 * texts that come back. Most tests load a fixture into a string, open the archive over it and
 * compare what read_entry returns. That helper folds a missing entry or a failed read into its
 * text, so one comparison covers success and failure alike. The bomb test goes to Archive::read
 * directly, because it measures the pieces as they are handed out.
 */
#include "zip/zip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velmoran::zip {
namespace {

// A file that can't be opened is reported with EXPECT, since ASSERT can't be used in a function
// that returns a value. The test then goes on with an empty string.
std::string fixture(std::string_view name) {
    std::ifstream in(std::string(VELMORAN_DOC_FIXTURES) + "/" + std::string(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the entry's text, or "<missing>" or "error: ..." in its place, so a test can compare one
// string whatever happened. The default cap of 1 MiB is far above what the tests that rely on it
// expect to read.
std::string read_entry(const Archive& archive, std::string_view name, std::uint64_t cap = 1 << 20) {
    const Entry* entry = archive.find(name);
    if (!entry) return "<missing>";
    auto data = archive.read_all(*entry, cap);
    return data ? *data : "error: " + data.error().message;
}

TEST(Zip, ReadsStoredAndDeflatedEntriesInDirectoryOrder) {
    std::string bytes = fixture("methods.zip");
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive) << archive.error().message;
    std::vector<std::string> names;
    for (const auto& e : archive->entries())
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir/b.txt", "empty.txt"}));
    EXPECT_EQ(read_entry(*archive, "a.txt"), "stored text");
    std::string expected;
    // 1000 times 9 characters makes 9000, still below the default cap.
    for (int i = 0; i < 1000; ++i)
        expected += "deflated ";
    EXPECT_EQ(read_entry(*archive, "dir/b.txt"), expected);
    EXPECT_EQ(read_entry(*archive, "empty.txt"), "");
    // The lookup is by exact name.
    EXPECT_EQ(archive->find("A.TXT"), nullptr);
    // The entry is stored as dir/b.txt, so its last path component alone must not find it.
    EXPECT_EQ(archive->find("b.txt"), nullptr);
}

TEST(Zip, TheCapStopsAnEntryWithoutFailing) {
    std::string bytes = fixture("methods.zip");
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive);
    EXPECT_EQ(read_entry(*archive, "a.txt", 6), "stored");
    // The cap counts inflated bytes: 12 is one whole "deflated " of 9 and the 3 letters that
    // follow.
    EXPECT_EQ(read_entry(*archive, "dir/b.txt", 12), "deflated def");
    // A cap of 0 gives empty text, not an error.
    EXPECT_EQ(read_entry(*archive, "a.txt", 0), "");
}

TEST(Zip, ReadsAnArchiveFromAFileAsFromMemory) {
    auto archive = Archive::open_file(std::string(VELMORAN_DOC_FIXTURES) + "/methods.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(read_entry(*archive, "a.txt"), "stored text");
    auto missing = Archive::open_file(std::string(VELMORAN_DOC_FIXTURES) + "/no such file.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Couldn't open the archive: No such file or directory (os error 2)");
}

TEST(Zip, ReadsZip64RecordsAndATrailingComment) {
    std::string bytes = fixture("zip64.zip");
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entries().size(), 1u);
    // The length of "zip64 content", so the size in the directory agrees with the text read below.
    EXPECT_EQ(archive->entries()[0].size, 13u);
    EXPECT_EQ(read_entry(*archive, "big/name.txt"), "zip64 content");

    std::string commented = fixture("commented.zip");
    auto with_comment = Archive::open(commented);
    ASSERT_TRUE(with_comment) << with_comment.error().message;
    EXPECT_EQ(read_entry(*with_comment, "c.txt"), "checksum me");
}

TEST(Zip, EntriesThatCannotBeReadNameThemselves) {
    struct Case {
        std::string_view file, entry, expected;
    };
    const Case cases[] = {
        {"bzip2.zip", "x.txt",
         "error: The archive entry x.txt uses a compression method that can't be read (method 12)."},
        {"encrypted.zip", "secret.txt",
         "error: The archive entry secret.txt is encrypted, and encrypted entries can't be read."},
        {"bad_crc.zip", "c.txt", "error: The archive entry c.txt is damaged (its checksum doesn't match)."},
        // The central directory says 100 bytes; the data inflates to more.
        {"longer_than_said.zip", "d.txt", "error: The archive entry d.txt is damaged."},
        {"offset_outside.zip", "c.txt", "error: The archive entry c.txt is damaged."},
    };
    for (const auto& c : cases) {
        std::string bytes = fixture(c.file);
        auto archive = Archive::open(bytes);
        // Opening has to succeed even for these files: one bad entry is reported when it is read,
        // and does not cost the whole archive.
        ASSERT_TRUE(archive) << c.file;
        EXPECT_EQ(read_entry(*archive, c.entry), c.expected) << c.file;
    }
}

TEST(Zip, ABombIsCutAtTheCapAndNeverInflatedWhole) {
    std::string bytes = fixture("bomb.zip");
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive);
    const Entry* entry = archive->find("zeros.bin");
    ASSERT_NE(entry, nullptr);
    // The directory's size is the full 200 MiB; the cap limits what is read, not what the entry
    // says of itself.
    EXPECT_EQ(entry->size, 200u << 20);
    std::uint64_t seen = 0, largest_piece = 0;
    auto done = archive->read(*entry, 3 << 20, [&](std::string_view piece) {
        seen += piece.size();
        largest_piece = std::max<std::uint64_t>(largest_piece, piece.size());
    });
    ASSERT_TRUE(done) << done.error().message;
    // Exactly 3 MiB, so the read neither stops short of the cap nor runs past it.
    EXPECT_EQ(seen, 3u << 20);
    EXPECT_LE(largest_piece, 64u * 1024);  // handed out in pieces, not gathered first
}

TEST(Zip, RefusesWhatIsNotAnArchive) {
    // The last two cases pass their length of 22 to the constructor, because without it the string
    // would end at the first zero byte, after 4 characters.
    const std::string cases[] = {
        "",
        "PK",
        "plain text that is long enough to hold an end record but has none",
        // An end record that points its directory past the end of the file.
        std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0\x2e\0\0\0\xff\xff\xff\x7f\0\0", 22),
        // A directory that claims more entries than its bytes could hold.
        std::string("PK\x05\x06\0\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0\0\0\0\0", 22),
    };
    for (const auto& bytes : cases) {
        auto archive = Archive::open(bytes);
        ASSERT_FALSE(archive) << bytes;
        EXPECT_EQ(archive.error().message, "This isn't a ZIP archive (or it is damaged).");
    }
}

}  // namespace
}  // namespace velmoran::zip
