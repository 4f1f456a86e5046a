/*
 * Exercises the single-instance lock with real processes and with direct calls to lock_instance
 * and instance_folder. Helper processes play the launches: each prints "primary", "handed-over" or
 * an error, and a primary also prints every launch handed to it. Reading those lines is what keeps
 * the processes in step, and closing a primary's input makes it end. The direct calls read
 * XDG_RUNTIME_DIR from the test process itself, so those tests set it before the call and clear it
 * afterwards.
 */
#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "helper_process.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using shell_test::Helper;
using shell_test::TempDir;

constexpr std::string_view kId = "com.velmoran.app.test";

// A set makes the comparison independent of directory order. A missing folder throws, so an empty
// result also shows that the folder is still there.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// The XDG folders of one launch: data under `data_home`, the socket under `runtime`.
std::map<std::string, std::optional<std::string>> launch_env(const fs::path& data_home,
                                                             const fs::path& runtime) {
    // Only the runtime folder is made here; the data folder is left for the launched process to
    // create.
    fs::create_directories(runtime);
    // Replacing the mode gives exactly 0700, whatever the umask left.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // nullopt removes a variable from the child's environment. Without that, an activation token
    // of the desktop session running the tests could turn up in the expected launch lines.
    return {{"XDG_DATA_HOME", data_home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_ACTIVATION_TOKEN", std::nullopt},
            {"DESKTOP_STARTUP_ID", std::nullopt}};
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SingleInstance, ASecondLaunchHandsOverAndEndsAndTheFirstLeavesNothingBehind) {
    TempDir root;
    const fs::path data = root.path() / "data", run = root.path() / "run";
    auto env = launch_env(data, run);
    Helper first({"instance", std::string(kId), "velmoran"}, env);
    // Waiting for this line makes sure the first launch holds the instance before another starts;
    // otherwise the two would race for it.
    ASSERT_EQ(first.line(), "primary");
    // The lock beside the data folder (which start-up makes later), the socket in the runtime folder,
    // and the lock naming the socket for launches that have another runtime folder.
    const std::string lock_name = std::string(kId) + ".lock";
    EXPECT_EQ(listing(data), std::set<std::string>{lock_name});
    const auto sockets = listing(run);
    // Has to stop the test on failure, because the next checks dereference begin().
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(sockets.begin()->starts_with(std::string(kId) + "-") && sockets.begin()->ends_with(".sock"))
        << *sockets.begin();
    // The lock file's whole content is the socket path, with no newline after it.
    EXPECT_EQ(read_all(data / lock_name), (run / *sockets.begin()).string());

    auto second_env = env;
    second_env["XDG_ACTIVATION_TOKEN"] = "token-1";
    Helper second({"instance", std::string(kId), "velmoran", "velmoran://open"}, second_env);
    EXPECT_EQ(second.line(), "handed-over");
    EXPECT_TRUE(second.wait().success());
    EXPECT_EQ(first.line(), "launch token=token-1 args=[velmoran][velmoran://open]");

    // Copied from env and not from second_env, so the XDG token is absent and DESKTOP_STARTUP_ID
    // is the only source for the token.
    auto third_env = env;
    third_env["DESKTOP_STARTUP_ID"] = "startup-2";
    Helper third({"instance", std::string(kId), "velmoran"}, third_env);
    EXPECT_EQ(third.line(), "handed-over");
    third.wait();
    EXPECT_EQ(first.line(), "launch token=startup-2 args=[velmoran]");

    // End of input tells the helper to finish. The folders are listed only after wait(), when its
    // own clean-up is over.
    first.close_input();
    EXPECT_TRUE(first.wait().success());
    EXPECT_TRUE(listing(run).empty());
    EXPECT_TRUE(listing(data).empty());

    // With the first gone, the next launch becomes the instance itself.
    Helper next({"instance", std::string(kId), "velmoran"}, env);
    EXPECT_EQ(next.line(), "primary");
    next.close_input();
    next.wait();
}

// The data folder decides which launches belong together, and the runtime folder does not. A
// different path to the same data folder still counts as the same.
TEST(SingleInstance, LaunchesMeetOnTheDataFolderWhateverTheirRuntimeFolders) {
    TempDir root;
    const fs::path data = root.path() / "data";
    // The link is made before its target exists; the first launch creates the data folder, so the
    // link resolves by the time a case uses it.
    fs::create_directory_symlink(data, root.path() / "linked-data");
    Helper first({"instance", std::string(kId), "velmoran"}, launch_env(data, root.path() / "run-1"));
    ASSERT_EQ(first.line(), "primary");

    struct Case {
        std::string_view name;
        fs::path data_home;
        fs::path runtime;
        std::string expected;
    };
    // The last row shares run-1 with the first launch and still becomes primary, so two instances
    // must be able to keep their sockets side by side in one runtime folder.
    const Case cases[] = {
        {"another runtime folder", data, root.path() / "run-2", "handed-over"},
        {"the data folder through a symbolic link", root.path() / "linked-data", root.path() / "run-3",
         "handed-over"},
        {"another data folder in the same runtime folder", root.path() / "other-data", root.path() / "run-1",
         "primary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Helper launch({"instance", std::string(kId), "velmoran", std::string(c.name)},
                      launch_env(c.data_home, c.runtime));
        EXPECT_EQ(launch.line(), c.expected);
        // Only a handed-over launch makes the first one print. The case name travels as an
        // argument, so the line read is known to belong to this case.
        if (c.expected == "handed-over")
            EXPECT_EQ(first.line(), "launch token= args=[velmoran][" + std::string(c.name) + "]");
        // A launch that became primary runs until its input closes, so wait() must come after
        // this.
        launch.close_input();
        EXPECT_TRUE(launch.wait().success());
    }
    first.close_input();
    EXPECT_TRUE(first.wait().success());
}

TEST(SingleInstance, ALaunchOnAFolderTheToolHoldsIsRefusedNamingTheFolder) {
    TempDir root;
    const fs::path data = root.path() / "data";
    setenv("XDG_RUNTIME_DIR", (root.path() / "run-1").c_str(), 1);
    auto held = lock_instance(data / kId, kId);
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(held && *held) << (held ? "" : held.error().message);

    // The tool never listens: the launch waits its few seconds for an answer, then gives up.
    Helper refused({"instance", std::string(kId), "velmoran"}, launch_env(data, root.path() / "run-2"));
    // The message names the data folder with the identifier appended, not the lock file or the
    // socket.
    EXPECT_EQ(refused.line(),
              "error: another Velmoran process is using " + (data / kId).string() + " and does not answer");
    EXPECT_FALSE(refused.wait().success());
}

TEST(SingleInstance, TheToolsLockKeepsOutASecondHolder) {
    TempDir root;
    const fs::path data = root.path() / "data" / kId;
    for (const char* runtime : {"run-1", "run-2"})
        launch_env(root.path() / "data", root.path() / runtime);
    setenv("XDG_RUNTIME_DIR", (root.path() / "run-1").c_str(), 1);
    auto held = lock_instance(data, kId);
    ASSERT_TRUE(held && *held) << (held ? "" : held.error().message);
    setenv("XDG_RUNTIME_DIR", (root.path() / "run-2").c_str(), 1);
    // The runtime folder differs but the data folder is the same. Being held by another is not an
    // error: the call succeeds and carries a null pointer.
    auto again = lock_instance(data, kId);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
    (*held)->release();
    auto after = lock_instance(data, kId);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, nullptr);
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, WithoutARuntimeFolderUsesAPrivateOneUnderTmp) {
    unsetenv("XDG_RUNTIME_DIR");
    // The pid keeps runs side by side from sharing one folder under /tmp.
    std::string id = "com.velmoran.app.test-" + std::to_string(::getpid());
    auto folder = instance_folder(id);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, fs::path("/tmp") / (id + "-" + std::to_string(::getuid())));
    struct stat st;
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    // The mask drops the file type bits. lstat does not follow links, so a symbolic link in the
    // folder's place would not pass for it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others may enter is not ours to trust.
    ::chmod(folder->c_str(), 0755);
    auto refused = instance_folder(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, folder->string() + " is not a private folder of this user");
    fs::remove(*folder);
}

TEST(SingleInstance, ASocketPathTooLongIsRefused) {
    TempDir root;
    // A Unix socket path has room for 108 bytes on Linux. The 100 letters, two slashes and a name
    // of at least 27 characters make 129 before the temporary root is added, while 100 is still a
    // legal length for one folder name.
    fs::path deep = root.path() / std::string(100, 'd');
    fs::create_directories(deep);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    auto lock = lock_instance(root.path() / "data" / kId, kId);
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message.starts_with("the instance socket path is too long"))
        << lock.error().message;
}

}  // namespace
}  // namespace velmoran::lib
