/*
 * Opens compound files held in memory and checks the directory walk, the reading of streams by
 * path and the messages given for damaged input. Fixtures come from disk through `fixture`, and
 * the string with the bytes stays alive for as long as the File opened on it is used. Expected
 * stream contents are built in the tests themselves.
 */
#include "cfb/cfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velmoran::cfb {
namespace {

// A file that can't be opened fails the test by name but doesn't stop it: the function still
// returns, with an empty string.
std::string fixture(std::string_view name) {
    std::ifstream in(std::string(VELMORAN_DOC_FIXTURES) + "/" + std::string(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// 40 runs of the 256 byte values make 10240 bytes, over the format's usual 4096-byte cutoff for
// the mini stream. Zero bytes are among them, so a read that ended at a zero would show.
std::string big_data() {
    std::string out;
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b)
            out += static_cast<char>(b);
    return out;
}

TEST(Cfb, WalksDepthFirstAndReadsStreamsByPath) {
    std::string bytes = fixture("plain.cfb");
    auto file = File::open(bytes);
    ASSERT_TRUE(file) << file.error().message;
    std::vector<std::string> walk;
    for (const auto& e : file->entries())
        walk.push_back((e.kind == Kind::Storage ? "storage " : "stream ") + e.path + " in '" + e.parent +
                       "'");
    EXPECT_EQ(walk,
              (std::vector<std::string>{"stream tiny in ''", "storage Folder in ''",
                                        "stream Folder/big in 'Folder'", "storage Folder/Inner in 'Folder'",
                                        "stream Folder/Inner/deep in 'Folder/Inner'", "stream last in ''"}));
    struct Case {
        std::string_view path;
        std::string expected;
    };
    const Case cases[] = {
        {"tiny", "mini stream data"},  // below the cutoff: the mini stream
        {"Folder/big", big_data()},    // above it: regular sectors
        {"Folder/Inner/deep", "deep data"},
        {"last", "after the folder"},
    };
    for (const auto& c : cases) {
        auto data = file->read_stream(c.path);
        ASSERT_TRUE(data) << c.path << ": " << data.error().message;
        EXPECT_EQ(*data, c.expected) << c.path;
    }
    // A storage is no stream, so its path gets the same message as one that isn't there.
    auto missing = file->read_stream("Folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The compound file has no stream Folder.");
}

TEST(Cfb, ReadsLargeSectorsAndFatListedThroughTheDifat) {
    std::string v4 = fixture("v4.cfb");
    auto file = File::open(v4);
    ASSERT_TRUE(file) << file.error().message;
    // The fallback text matches no expected content, so a failed read shows as a plain mismatch.
    EXPECT_EQ(file->read_stream("tiny").value_or("<error>"), "mini stream data");
    EXPECT_EQ(file->read_stream("big").value_or("<error>"), big_data());

    std::string difat = fixture("difat.cfb");
    auto large = File::open(difat);
    ASSERT_TRUE(large) << large.error().message;
    auto data = large->read_stream("large");
    ASSERT_TRUE(data) << data.error().message;
    // 8 MiB in 512-byte sectors is 16384 sectors. One FAT sector maps 128 of them, so 128 FAT
    // sectors are needed, more than the 109 the header can list.
    EXPECT_EQ(*data, std::string(8 << 20, 'L'));
}

TEST(Cfb, DamageIsAnErrorNeverAHang) {
    struct Case {
        std::string_view file, stream, expected;
    };
    const Case cases[] = {
        {"fat_loop.cfb", "", "The compound file is damaged."},         // the directory chain loops
        {"directory_loop.cfb", "", "The compound file is damaged."},   // the sibling tree loops
        {"huge_stream.cfb", "huge", "The compound file is damaged."},  // bigger than the file
    };
    for (const auto& c : cases) {
        std::string bytes = fixture(c.file);
        auto file = File::open(bytes);
        // Rows without a stream must fail in open itself; the huge stream is only refused when it
        // is read.
        std::string got = file ? (c.stream.empty() ? "opened" : file->read_stream(c.stream).error().message)
                               : file.error().message;
        EXPECT_EQ(got, c.expected) << c.file;
    }
    std::string text = "not a compound file at all";
    // Padding past the 512-byte header keeps the text from being refused merely for its length.
    text.resize(1024, ' ');
    auto not_cfb = File::open(text);
    ASSERT_FALSE(not_cfb);
    EXPECT_EQ(not_cfb.error().message, "This isn't a compound file.");
    // A header that is right but the rest cut away.
    std::string cut = fixture("plain.cfb").substr(0, 600);
    EXPECT_FALSE(File::open(cut));
}

}  // namespace
}  // namespace velmoran::cfb
