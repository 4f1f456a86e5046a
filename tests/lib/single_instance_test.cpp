#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helper_process.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using shell_test::Helper;
using shell_test::TempDir;

constexpr std::string_view kId = "com.velmoran.app.test";

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

TEST(SingleInstance, ASecondLaunchHandsOverAndEndsAndTheFirstLeavesNothingBehind) {
    TempDir run;
    fs::permissions(run.path(), fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::optional<std::string>> env = {{"XDG_RUNTIME_DIR", run.path().string()},
                                                             {"XDG_ACTIVATION_TOKEN", std::nullopt},
                                                             {"DESKTOP_STARTUP_ID", std::nullopt}};
    Helper first({"instance", std::string(kId), "velmoran"}, env);
    ASSERT_EQ(first.line(), "primary");
    EXPECT_EQ(listing(run.path()),
              (std::set<std::string>{"com.velmoran.app.test.lock", "com.velmoran.app.test.sock"}));

    auto second_env = env;
    second_env["XDG_ACTIVATION_TOKEN"] = "token-1";
    Helper second({"instance", std::string(kId), "velmoran", "velmoran://open"}, second_env);
    EXPECT_EQ(second.line(), "handed-over");
    EXPECT_TRUE(second.wait().success());
    EXPECT_EQ(first.line(), "launch token=token-1 args=[velmoran][velmoran://open]");

    auto third_env = env;
    third_env["DESKTOP_STARTUP_ID"] = "startup-2";
    Helper third({"instance", std::string(kId), "velmoran"}, third_env);
    EXPECT_EQ(third.line(), "handed-over");
    third.wait();
    EXPECT_EQ(first.line(), "launch token=startup-2 args=[velmoran]");

    first.close_input();
    EXPECT_TRUE(first.wait().success());
    EXPECT_TRUE(listing(run.path()).empty());

    // With the first gone, the next launch becomes the instance itself.
    Helper next({"instance", std::string(kId), "velmoran"}, env);
    EXPECT_EQ(next.line(), "primary");
    next.close_input();
    next.wait();
}

TEST(SingleInstance, TheToolsLockKeepsOutASecondHolder) {
    TempDir run;
    setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
    auto held = lock_instance(kId);
    ASSERT_TRUE(held && *held) << (held ? "" : held.error().message);
    auto again = lock_instance(kId);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
    (*held)->release();
    auto after = lock_instance(kId);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, nullptr);
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, WithoutARuntimeFolderUsesAPrivateOneUnderTmp) {
    unsetenv("XDG_RUNTIME_DIR");
    std::string id = "com.velmoran.app.test-" + std::to_string(::getpid());
    auto folder = instance_folder(id);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, fs::path("/tmp") / (id + "-" + std::to_string(::getuid())));
    struct stat st;
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others may enter is not ours to trust.
    ::chmod(folder->c_str(), 0755);
    auto refused = instance_folder(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, folder->string() + " is not a private folder of this user");
    fs::remove(*folder);
}

TEST(SingleInstance, ASocketPathTooLongIsRefused) {
    TempDir run;
    fs::path deep = run.path() / std::string(100, 'd');
    fs::create_directories(deep);
    auto lock = InstanceLock::try_acquire(deep, kId);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message.starts_with("the instance socket path is too long"))
        << lock.error().message;
}

}  // namespace
}  // namespace velmoran::lib
