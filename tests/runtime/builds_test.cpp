// Installed builds on disk: the tree search, the installed engine, and pruning older builds.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/builds.h"
#include "runtime/imagegen_build.h"
#include "runtime/support.h"

namespace velmoran::runtime {
namespace {

using test::TempDir;
using test::write_file;

// symlink_status does not follow links, so a link counts as present even when its target is gone.
// That lets the prune test tell a removed link from a removed target. The error code form keeps an
// unreadable path from throwing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

TEST(RuntimeBuilds, TreeSearchPrefersDirectFilesAndStopsAtItsDepth) {
    TempDir dir;
    write_file(dir / "a/b/llama-server", "deep");
    write_file(dir / "llama-server", "direct");
    EXPECT_EQ(find_file_in_tree(dir.path(), "llama-server", 4), dir / "llama-server");

    TempDir nested;
    // Depth counts the folders between the root and the file: 1/2/3/4/llama-server is four down,
    // and the copy under x is five down.
    write_file(nested / "1/2/3/4/llama-server", "four down");
    write_file(nested / "x/1/2/3/4/llama-server", "five down");
    EXPECT_EQ(find_file_in_tree(nested.path(), "llama-server", 4), nested / "1/2/3/4/llama-server");
    // With the nearer copy gone, only the one five folders down is left, so a limit of 4 finds
    // nothing and a limit of 5 finds it. This pins the limit as inclusive.
    fs::remove_all(nested / "1");
    EXPECT_EQ(find_file_in_tree(nested.path(), "llama-server", 4), std::nullopt);
    EXPECT_EQ(find_file_in_tree(nested.path(), "llama-server", 5), nested / "x/1/2/3/4/llama-server");
}

TEST(RuntimeBuilds, TreeSearchWantsARegularFileOfExactlyThatName) {
    TempDir dir;
    // Near misses that the search must pass over: other capitals, a folder of the right name, a
    // longer name, and a link of the right name to a regular file.
    write_file(dir / "LLAMA-SERVER", "capitals");
    fs::create_directories(dir / "llama-server");
    write_file(dir / "real/llama-server.bak", "other name");
    fs::create_symlink(dir / "real/llama-server.bak", dir / "sub-link");
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "real/llama-server.bak", dir / "linked/llama-server");
    EXPECT_EQ(find_file_in_tree(dir.path(), "llama-server", 4), std::nullopt);

    // The near misses are still in place, so the search must also carry on past them, including
    // the folder named llama-server in the root.
    write_file(dir / "real/llama-server", "found");
    EXPECT_EQ(find_file_in_tree(dir.path(), "llama-server", 4), dir / "real/llama-server");
    // A root that does not exist gives no result instead of an exception.
    EXPECT_EQ(find_file_in_tree(dir / "missing", "llama-server", 4), std::nullopt);
}

TEST(RuntimeBuilds, TreeSearchTakesTheFirstSubfolderInListingOrder) {
    TempDir dir;
    fs::create_directories(dir / "p");
    fs::create_directories(dir / "q");
    // The order of a directory listing is unspecified, so the test reads it from the disk instead
    // of assuming that p comes before q.
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        listed.push_back(entry.path());
    ASSERT_EQ(listed.size(), 2u);
    // The first listed subfolder wins even where its match lies deeper than the second one's.
    write_file(listed[0] / "x/llama-server", "deeper, listed first");
    // Both files go below p and q, so the root's own entries stay those that were just listed.
    write_file(listed[1] / "llama-server", "shallower, listed second");
    EXPECT_EQ(find_file_in_tree(dir.path(), "llama-server", 4), listed[0] / "x/llama-server");
}

TEST(RuntimeBuilds, EngineIsInstalledOnlyWithItsMarker) {
    TempDir runtime;
    // The engine alone does not count as installed. Until the marker exists as a regular file the
    // lookup gives nothing, and a folder under the marker's name does not help.
    write_file(runtime / "b12110/cpu/build/bin/llama-server", "engine");
    EXPECT_EQ(engine_exe(runtime.path(), "cpu"), std::nullopt);
    fs::create_directories(runtime / "b12110/cpu/ready-signed");
    EXPECT_EQ(engine_exe(runtime.path(), "cpu"), std::nullopt);
    fs::remove(runtime / "b12110/cpu/ready-signed");
    write_file(runtime / "b12110/cpu/ready-signed", "");
    EXPECT_EQ(engine_exe(runtime.path(), "cpu"), runtime / "b12110/cpu/build/bin/llama-server");
    // The marker's path is worked out without looking at the disk; nothing has been written for
    // vulkan at this point.
    EXPECT_EQ(engine_ready_marker(runtime.path(), "vulkan"), runtime / "b12110/vulkan/ready-signed");
    EXPECT_EQ(engine_exe(runtime.path(), "vulkan"), std::nullopt);
}

TEST(RuntimeBuilds, PruneRemovesOnlyReplacedBackendsOfOlderBuilds) {
    TempDir runtime;
    // An old backend may go only once the current build has a marker for the same backend. Here
    // b12110 has one for cpu and none for vulkan, so of b11000 only the cpu folder is replaced.
    write_file(runtime / "b11000/cpu/llama-server", "old cpu");
    write_file(runtime / "b11000/vulkan/llama-server", "old vulkan");
    write_file(runtime / "b12110/cpu/ready-signed", "");
    write_file(runtime / "b13000/cpu/llama-server", "newer");
    write_file(runtime / "b12x/cpu/llama-server", "no build name");
    write_file(runtime / "bfoo/cpu/llama-server", "no build name");
    write_file(runtime / "sd-master-900-x/cpu/sd-server", "old image engine");
    write_file(runtime / "sd-master-900-x/vulkan/sd-server", "old image engine");
    write_file(runtime / "b10000", "a file, not a build folder");
    // An old backend that is a link: the link goes, never what it points to.
    write_file(runtime / "elsewhere/keep.txt", "kept");
    fs::create_directories(runtime / "b10500");
    fs::create_directory_symlink(runtime / "elsewhere", runtime / "b10500/cpu");

    prune_old_engines(runtime.path());
    EXPECT_FALSE(present(runtime / "b11000/cpu"));
    EXPECT_TRUE(present(runtime / "b11000/vulkan/llama-server"));
    EXPECT_TRUE(present(runtime / "b13000/cpu/llama-server"));
    EXPECT_TRUE(present(runtime / "b12x/cpu/llama-server"));
    EXPECT_TRUE(present(runtime / "bfoo/cpu/llama-server"));
    // The name reads as an older build number, but it belongs to a plain file, and pruning removes
    // folders.
    EXPECT_TRUE(present(runtime / "b10000"));
    // The link was the only entry, so the emptied build folder goes as well, while b11000 stays
    // because its vulkan folder is still in it.
    EXPECT_FALSE(present(runtime / "b10500"));
    EXPECT_TRUE(present(runtime / "elsewhere/keep.txt"));
    // The image engine's old build waits for its own current build.
    EXPECT_TRUE(present(runtime / "sd-master-900-x/cpu/sd-server"));

    // Now the image engine has a current cpu build and the chat engine a current vulkan build. The
    // second run can therefore take the old image cpu folder and the last backend of b11000, but
    // not the old image vulkan folder.
    write_file(runtime / "sd-master-945-a1ded76/cpu/ready-signed", "");
    write_file(runtime / "b12110/vulkan/ready-signed", "");
    prune_old_engines(runtime.path());
    EXPECT_FALSE(present(runtime / "sd-master-900-x/cpu"));
    EXPECT_TRUE(present(runtime / "sd-master-900-x/vulkan/sd-server"));
    EXPECT_FALSE(present(runtime / "b11000"));
    EXPECT_TRUE(present(runtime / "b12110/cpu/ready-signed"));
    EXPECT_TRUE(present(runtime / "sd-master-945-a1ded76/cpu/ready-signed"));
}

TEST(RuntimeBuilds, PruneOfAMissingFolderDoesNothing) {
    TempDir dir;
    // Pruning must neither throw on a folder that is not there nor create it.
    prune_old_engines(dir / "runtime");
    EXPECT_FALSE(present(dir / "runtime"));
}

TEST(RuntimeBuilds, ImageEngineBuildNumbers) {
    // The number is the text between "sd-master-" and the next hyphen, or the end of the name when
    // no hyphen follows, as in sd-master-12.
    EXPECT_EQ(imagegen::engine_build_number("sd-master-945-a1ded76"), 945u);
    EXPECT_EQ(imagegen::engine_build_number("sd-master-900-x"), 900u);
    EXPECT_EQ(imagegen::engine_build_number("sd-master-12"), 12u);
    // One leading plus sign is accepted here, though llama_build_number refuses "b+1". Two signs,
    // a sign without digits, an empty number and one beyond 32 bits give no result below.
    EXPECT_EQ(imagegen::engine_build_number("sd-master-+944-x"), 944u);
    for (auto name : {"sd-master--x", "sd-master-x1-y", "sd-945-a", "b12110", "sd-master-99999999999-x",
                      "sd-master-+-x", "sd-master-++1-x", "sd-master--1-x", "sd-master-"})
        EXPECT_EQ(imagegen::engine_build_number(name), std::nullopt) << name;
}

}  // namespace
}  // namespace velmoran::runtime
