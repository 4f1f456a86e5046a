// Unpacking engine archives: the release shapes, and every entry that tries to leave the folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "runtime/archive.h"
#include "runtime/support.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Fixture archives lie in a folder named after the release tag, under the file names the release
// gives them, so a test needs only the varying end of a name to reach one.
const fs::path kArchives = fs::path(VELMORAN_ENGINE_FIXTURES) / "mirror" / "b12110";

// Everything up to "ubuntu-" is fixed and the caller supplies the rest, extension included:
// "x64.tar.gz" becomes llama-b12110-bin-ubuntu-x64.tar.gz, and "zip-x64.zip" selects a zip.
fs::path archive(std::string_view variant) {
    return kArchives / fmt::format("llama-b12110-bin-ubuntu-{}", variant);
}

// stat follows links, so a link to an executable file passes as well. A path that cannot be read
// gives false, and only the owner's execute bit counts.
bool is_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(RuntimeArchive, UnpacksTheReleaseShape) {
    TempDir dir;
    ASSERT_TRUE(extract_archive(archive("x64.tar.gz"), dir.path()));
    EXPECT_TRUE(is_executable(dir / "build/bin/llama-server"));
    // is_symlink looks at the entry itself, and the next check compares the stored target text.
    // The link must come out as a link with its relative target unchanged, not as a copy of the
    // library.
    EXPECT_TRUE(fs::is_symlink(dir / "build/bin/libfakeengine.so"));
    EXPECT_EQ(fs::read_symlink(dir / "build/bin/libfakeengine.so"), "libfakeengine.so.1");
    EXPECT_EQ(test::read_file(dir / "build/LICENSE"), "test engine\n");
}

TEST(RuntimeArchive, UnpacksZipsWithTheirModes) {
    TempDir dir;
    ASSERT_TRUE(extract_archive(archive("zip-x64.zip"), dir.path()));
    EXPECT_TRUE(is_executable(dir / "build/bin/llama-server"));
    EXPECT_TRUE(fs::is_regular_file(dir / "build/bin/libfakeengine.so"));
}

TEST(RuntimeArchive, RestoresNeitherOwnersNorSetIdBits) {
    TempDir dir;
    ASSERT_TRUE(extract_archive(archive("setuid-x64.tar.gz"), dir.path()));
    struct stat st {};
    // An ASSERT, because the checks below read st, which holds only zeros if this call fails.
    ASSERT_EQ(::stat((dir / "llama-server").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & S_ISUID);
    // The file must belong to the user who runs the test, whatever owner the archive records.
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(RuntimeArchive, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        std::string_view variant;
        std::string_view why;
    };
    // Here `why` is the part of the message after "Could not extract <archive>: ". It names the
    // offending entry as the archive spells it, so a change of wording in the extractor has to be
    // repeated here.
    const Case cases[] = {
        {"dotdot", "Refusing to unpack ../escaped.txt: it leads outside the engine folder"},
        {"abs",
         "Refusing to unpack /tmp/velmoran-engine-test-escaped.txt: it leads outside the engine folder"},
        {"linkout", "Refusing to unpack out: its link leads outside the engine folder"},
        {"linkabs", "Refusing to unpack out: its link leads outside the engine folder"},
        {"linkdeep", "Refusing to unpack far: its link leads outside the engine folder"},
        {"hardlink",
         "Refusing to unpack stolen: it links to ../escaped.txt, which is no file unpacked before it"},
        {"device", "Refusing to unpack build/null: it is not a file, a folder or a link"},
        {"through", "Cannot extract through symlink inner/escaped.txt"},
    };
    for (const auto& c : cases) {
        TempDir outside;
        // The destination lies one level inside the temporary folder, so an entry such as
        // ../escaped.txt would land in `outside`, where the listing below would show it.
        const fs::path dest = outside / "build";
        fs::create_directories(dest);
        const fs::path file = archive(fmt::format("{}-x64.tar.gz", c.variant));
        auto done = extract_archive(file, dest);
        ASSERT_FALSE(done) << c.variant;
        EXPECT_EQ(done.error().message, fmt::format("Could not extract {}: {}", file.string(), c.why))
            << c.variant;
        // What came before the bad entry is there; nothing reached the folder around it.
        EXPECT_TRUE(fs::exists(dest / "first.txt")) << c.variant;
        std::vector<fs::path> around;
        for (const auto& entry : fs::directory_iterator(outside.path()))
            around.push_back(entry.path());
        // Comparing the whole listing with the one expected folder catches a stray entry under any
        // name, not just the names these archives use.
        EXPECT_EQ(around, std::vector<fs::path>{dest}) << c.variant;
        // The absolute path lies beyond the temporary folder, so the listing above cannot notice
        // it and it needs a check of its own.
        EXPECT_FALSE(fs::exists("/tmp/velmoran-engine-test-escaped.txt")) << c.variant;
        EXPECT_FALSE(fs::exists("/tmp/escaped.txt")) << c.variant;
        EXPECT_FALSE(fs::exists(dest / "inner/escaped.txt")) << c.variant;
        EXPECT_FALSE(fs::exists(dest / "sub/escaped.txt")) << c.variant;
    }
}

TEST(RuntimeArchive, FilesThatAreNoArchives) {
    TempDir dir;
    // For an archive that does not exist the sentence carries the system's error and no path,
    // unlike the failures below, which name the archive.
    EXPECT_EQ(extract_archive(dir / "missing.tar.gz", dir.path()).error().message,
              "Could not extract the engine: No such file or directory (os error 2)");

    test::write_file(dir / "noise.tar.gz", std::string(4096, 'x'));
    EXPECT_EQ(
        extract_archive(dir / "noise.tar.gz", dir.path()).error().message,
        fmt::format("Could not extract {}: Unrecognized archive format", (dir / "noise.tar.gz").string()));

    const std::string whole = test::read_file(archive("x64.tar.gz"));
    // Half of a gzip file still begins like a real one, so this fails while unpacking and not at
    // format detection as the noise does. Only the start of the message is compared; the reason
    // after it is left open.
    test::write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
    fs::create_directories(dir / "out");
    auto cut = extract_archive(dir / "cut.tar.gz", dir / "out");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(
        cut.error().message.starts_with(fmt::format("Could not extract {}: ", (dir / "cut.tar.gz").string())))
        << cut.error().message;
}

TEST(RuntimeArchive, DestinationMustExist) {
    TempDir dir;
    // Extraction does not create its destination. The caller has to make the folder first, and
    // gets the same sentence as for an archive that does not exist.
    EXPECT_EQ(extract_archive(archive("x64.tar.gz"), dir / "absent").error().message,
              "Could not extract the engine: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmoran::runtime
