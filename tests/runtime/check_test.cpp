// The proof that a fresh engine starts: its "--version" run and what each way of failing it says.
#include <gtest/gtest.h>

#include "runtime/archive.h"
#include "runtime/builds.h"
#include "runtime/check.h"
#include "runtime/failure.h"
#include "runtime/support.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kArchives = fs::path(VELMORAN_ENGINE_FIXTURES) / "mirror" / "b12110";
// An upper bound for engines that should answer by themselves. It is generous so that a busy
// machine does not fail the test; the hanging engine gets its own short limit.
constexpr auto kCheckLimit = std::chrono::seconds(20);

// Its words are checked where the failure texts are tested.
constexpr std::string_view kMissingLibrary = kMissingLibrarySentence;

// Unpacks the archives into `folder` as an install would and gives the engine found there.
fs::path unpack(const fs::path& folder, std::initializer_list<std::string_view> names) {
    // All archives go into the same folder, one over the other, which is how a companion archive
    // ends up in the engine's build folder.
    for (auto name : names) {
        auto done = extract_archive(kArchives / name, folder);
        // Throwing ends the test here, so a broken fixture is not mistaken for a failed version
        // check.
        if (!done) throw std::runtime_error(done.error().message);
    }
    // Uses the search the install tests cover, with the shared name and depth constants, so the
    // engine is found at whatever level the archive puts it.
    auto exe = find_file_in_tree(folder, kEngineExeName, kEngineSearchDepth);
    if (!exe) throw std::runtime_error("no engine in the archive");
    return *exe;
}

// Whether a process of that program is still around.
bool running(const fs::path& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Many entries of /proc are no processes, and a process can end or belong to another user
        // while this loop runs. Their links cannot be read, and the error code lets the loop skip
        // them without throwing.
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        // The kernel reports the resolved path of the program, so `program` must contain no links
        // or the comparison would miss it.
        if (!ec && exe == program) return true;
    }
    return false;
}

TEST(RuntimeCheck, EachWayOfAnswering) {
    struct Case {
        std::string_view archive;
        std::string_view error;  // empty: passes
    };
    // Two archives lead to the same sentence about a library, and the "text" one fails even
    // earlier: the system refuses to execute it, with error 8.
    const Case cases[] = {
        {"llama-b12110-bin-ubuntu-x64.tar.gz", ""},
        {"llama-b12110-bin-ubuntu-upper-x64.tar.gz", ""},
        {"llama-b12110-bin-ubuntu-zip-x64.zip", ""},
        {"llama-b12110-bin-ubuntu-silent-x64.tar.gz", "Unexpected output from llama-server --version"},
        {"llama-b12110-bin-ubuntu-loader-x64.tar.gz", kMissingLibrary},
        {"llama-b12110-bin-ubuntu-nolib-x64.tar.gz", kMissingLibrary},
        {"llama-b12110-bin-ubuntu-text-x64.tar.gz",
         "The downloaded llama.cpp engine doesn't start on this machine: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a library left by one archive cannot make the next
        // engine start.
        TempDir build;
        const fs::path exe = unpack(build.path(), {c.archive});
        auto checked = check_engine_version(exe, build.path(), kCheckLimit);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.archive << ": " << checked.error().message;
        else
            EXPECT_EQ(checked ? std::string("passed") : checked.error().message, c.error) << c.archive;
    }
}

TEST(RuntimeCheck, FindsTheLibraryOfACompanionArchiveInTheBuildFolder) {
    TempDir build;
    const fs::path exe = unpack(build.path(), {"llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz"});
    // The same engine is checked before and after the companion archive is unpacked. As nothing
    // else changes in between, the second result can only come from the added files.
    EXPECT_EQ(check_engine_version(exe, build.path(), kCheckLimit).error().message, kMissingLibrary);
    unpack(build.path(), {"cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz"});
    // The engine lies deeper than the build folder. If both were the same folder, the test would
    // not show that the build folder itself is searched for libraries.
    EXPECT_NE(exe.parent_path(), build.path());
    auto checked = check_engine_version(exe, build.path(), kCheckLimit);
    EXPECT_TRUE(checked) << checked.error().message;
}

TEST(RuntimeCheck, AnEngineThatHangsIsKilledAtTheLimit) {
    TempDir build;
    const fs::path exe = unpack(build.path(), {"llama-b12110-bin-ubuntu-hang-x64.tar.gz"});
    // The short limit keeps the test quick; an engine that hangs would use up the whole of it.
    EXPECT_EQ(check_engine_version(exe, build.path(), std::chrono::milliseconds(300)).error().message,
              "The downloaded llama.cpp engine didn't respond");
    // By the time the call has returned the process must be gone, not merely given up on.
    EXPECT_FALSE(running(exe));
}

TEST(RuntimeCheck, EngineChildrenSeeTheirFoldersFirst) {
    ::setenv("LD_LIBRARY_PATH", "/opt/inherited", 1);
    // Nothing is started here, so these paths need not exist. The variable is read while the
    // command is built and can be unset right after.
    auto command = engine_command("/r/b12110/cpu/build/bin/llama-server", "/r/b12110/cpu", {"--version"});
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(command.program, "/r/b12110/cpu/build/bin/llama-server");
    EXPECT_EQ(command.args, std::vector<std::string>{"--version"});
    EXPECT_EQ(command.cwd, "/r/b12110/cpu/build/bin");
    // The engine's own folder comes first, then the build folder, then what was inherited, so an
    // engine finds its own libraries before others of the same name.
    EXPECT_EQ(command.env.at("LD_LIBRARY_PATH"), "/r/b12110/cpu/build/bin:/r/b12110/cpu:/opt/inherited");
    // Without an inherited value there is no trailing colon, which the loader would read as the
    // current folder. Equal folders are simply listed twice.
    EXPECT_EQ(engine_command("/a/llama-server", "/a", {}).env.at("LD_LIBRARY_PATH"), "/a:/a");
}

}  // namespace
}  // namespace velmoran::runtime
