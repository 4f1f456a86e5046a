// The program's own start, from outside: the ways it ends with code 101 before any window exists, and
// the clean-up of an interrupted self-update that comes before everything else.
#include <gtest/gtest.h>

#include <fstream>

#include "helper_process.h"
#include "updates/app_update.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using shell_test::Finished;
using shell_test::run_to_end;
using shell_test::TempDir;

// A test start that can reach no display: whatever happens, no window opens.
std::map<std::string, std::optional<std::string>> start_env(const fs::path& root) {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"VELMORAN_FLAVOUR", "test"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

TEST(StartupExit, EveryFailureBeforeTheWindowEndsWith101AndOneLine) {
    struct Case {
        std::string name;
        std::vector<std::string> command;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected_err;
    };
    TempDir root;
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "run");
    std::ofstream(root.path() / "not-a-folder") << "";
    const std::string program = VELMORAN_PROGRAM;
    const std::string lock_path = (root.path() / "not-a-folder" / "com.velmoran.app.test.lock").string();
    const Case cases[] = {
        {"no home folder",
         {program},
         {{"HOME", std::nullopt}},
         "failed to build the application: the home folder is unknown (HOME is not set)\n"},
        {"the data folder's parent is a file",
         {program},
         {{"XDG_DATA_HOME", (root.path() / "not-a-folder").string()}},
         "failed to build the application: cannot open " + lock_path + ": Not a directory (os error 20)\n"},
        // Not the program itself: WebKit's allocator starts threads of its own before main and dies
        // when it can't. The helper runs the same start-up thread.
        {"no thread for the context",
         {VELMORAN_SHELL_HELPER, "without-threads", VELMORAN_SHELL_HELPER, "context-panic"},
         {},
         "unable to create thread with 8MiB stack: Resource temporarily unavailable\n"},
        {"the context throws",
         {VELMORAN_SHELL_HELPER, "context-panic"},
         {},
         "the generated application context panicked during creation\n"},
    };
    for (const auto& c : cases) {
        auto env = start_env(root.path());
        for (const auto& [name, value] : c.env)
            env[name] = value;
        proc_guard::Command command;
        command.program = c.command.front();
        command.args.assign(c.command.begin() + 1, c.command.end());
        command.env = std::move(env);
        Finished run = run_to_end(std::move(command));
        EXPECT_EQ(run.status, (proc_guard::ExitStatus{101, 0})) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, c.expected_err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
    // None of them got as far as the data, log or runtime folders.
    for (const char* folder : {"data", "state", "cache"})
        EXPECT_FALSE(fs::exists(root.path() / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(root.path() / "run"));
}

// A copy of the program inside a bundle, started so that it fails right after its first steps.
Finished start_in_bundle(const fs::path& root, const fs::path& bundle) {
    fs::path program = bundle / "Contents" / "MacOS" / "velmoran";
    fs::create_directories(program.parent_path());
    std::error_code ec;
    fs::create_hard_link(VELMORAN_PROGRAM, program, ec);
    if (ec) fs::copy_file(VELMORAN_PROGRAM, program);
    proc_guard::Command command;
    command.program = program.string();
    command.env = start_env(root);
    command.env["HOME"] = std::nullopt;
    return run_to_end(std::move(command));
}

TEST(StartupExit, AnInterruptedUpdateIsClearedBeforeAnythingElse) {
    TempDir root;
    fs::path bundle = root.path() / "Velmoran.app";
    for (auto name : {app_update::kStagingName, app_update::kHoldingName}) {
        fs::create_directories(bundle / name / "Contents");
        std::ofstream(bundle / name / "Contents" / "Info.plist") << "left over";
    }
    // Even a start that fails at once has removed both: the program's own "Contents" is there.
    Finished run = start_in_bundle(root.path(), bundle);
    EXPECT_EQ(run.status.code, 101) << run.err;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(bundle))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"Contents"});
}

}  // namespace
}  // namespace velmoran::lib
