// The runtime state as the setup hook creates it, its start generations and its server keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/runtime.h"
#include "log/log.h"
#include "runtime/support.h"
#include "support/test_app.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;

struct LogRecord {
    log::Level level;
    std::string target, message;
};

// Captures every log record while it lives.
class LogCapture {
public:
    // The sink holds a raw `this`, so the object has to stay at one address for as long as the
    // sink is installed.
    LogCapture() {
        log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            // The target and message arrive as views, so they are copied into strings that stay
            // valid after the log call returns.
            records_.push_back({level, std::string(target), std::string(message)});
        });
    }
    // Installing an empty sink drops the lambda before the mutex and the records it uses are
    // destroyed. A sink set before the capture is not put back.
    ~LogCapture() { log::set_sink({}); }
    // Returns copies in logging order and leaves out other levels, so a warning under the same
    // target would not show up in the result.
    std::vector<std::string> messages_of(std::string_view target) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.target == target && r.level == log::Level::Info) out.push_back(r.message);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Runs a copy of the fake engine from the given path, so the process's executable really lies
// inside the test's data folder. A failed copy or spawn throws, which ends the calling test as
// failed.
std::shared_ptr<proc_guard::Process> start_fake(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(VELMORAN_FAKE_ENGINE, path, fs::copy_options::overwrite_existing);
    proc_guard::Command command;
    command.program = path.string();
    command.stdin_mode = proc_guard::Stdio::Null;
    // The copy no longer sits where the engine was built, so the loader is pointed at the folder
    // of the original's shared library.
    command.env["LD_LIBRARY_PATH"] = fs::path(VELMORAN_FAKE_ENGINE_LIB).parent_path().string();
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) throw std::runtime_error(child.error().message);
    return child->process;
}

// A test app whose setup has not run, so a test can prepare the data folder first.
std::unique_ptr<velmoran::testing::TestApp> bare_app() {
    velmoran::testing::TestApp::Options options;
    options.handler = [](framework::App&, framework::Call&) { return false; };
    return std::make_unique<velmoran::testing::TestApp>(std::move(options));
}

TEST(RuntimeState, SetupStopsLeftOverServersAndSaysHowMany) {
    auto app = bare_app();
    const fs::path runtime = app->app().paths().data_dir / "runtime";
    // Three servers from two builds and two programs, so the clean-up has to reach each of these
    // folders for the count of 3 below to hold.
    std::vector<std::shared_ptr<proc_guard::Process>> left = {
        start_fake(runtime / "b12110/cpu/llama-server"),
        start_fake(runtime / "b12110/vulkan/llama-server"),
        start_fake(runtime / "sd-master-945-a1ded76/cpu/sd-server"),
    };
    // Capturing starts once the fakes are running, so the records come from setup on. Being
    // declared after the app, the capture is also destroyed before it.
    LogCapture log;
    const Options options = Options::built_in(std::nullopt);
    ASSERT_TRUE(commands::runtime::start_runtime(app->app(), &options, true));
    for (auto& process : left)
        EXPECT_EQ(process->wait(), (proc_guard::ExitStatus{-1, SIGKILL}));
    // Comparing the whole vector also proves that setup logged no other info message under this
    // target.
    EXPECT_EQ(log.messages_of("velmoran_lib"),
              std::vector<std::string>{"stopped 3 model server(s) left over from a previous session"});

    Runtime* state = app->app().state<Runtime>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->runtime_dir(), runtime);
    EXPECT_EQ(state->logs_dir(), app->app().paths().data_dir / "logs");
    // Creating the state makes neither folder: installs and server starts do.
    EXPECT_FALSE(fs::exists(state->logs_dir()));
}

TEST(RuntimeState, NothingLeftOverLogsNothingAndCreatesNoFolder) {
    auto app = bare_app();
    LogCapture log;
    ASSERT_TRUE(commands::runtime::start_runtime(app->app(), nullptr, true));
    EXPECT_TRUE(log.messages_of("velmoran_lib").empty());
    EXPECT_FALSE(fs::exists(app->app().paths().data_dir / "runtime"));
    EXPECT_FALSE(fs::exists(app->app().paths().data_dir / "logs"));
    // Without options the state takes the built-in catalogue and mirror.
    const Options& options = app->app().state<Runtime>()->options();
    EXPECT_EQ(options.mirror_base, built_in_mirror_base());
    EXPECT_EQ(options.catalogue.release.size(), Catalogue::built_in().release.size());
    EXPECT_EQ(options.limits.head, std::chrono::seconds(60));
    EXPECT_EQ(options.limits.chunk, std::chrono::seconds(60));
    EXPECT_EQ(options.limits.check, std::chrono::seconds(30));
}

TEST(RuntimeState, TheToolSkipsTheCleanUps) {
    auto app = bare_app();
    auto process = start_fake(app->app().paths().data_dir / "runtime/b12110/cpu/llama-server");
    ASSERT_TRUE(commands::runtime::start_runtime(app->app(), nullptr, false));
    // An empty result means the process is still running after setup has returned.
    EXPECT_EQ(process->try_wait(), std::nullopt);
    // Setup left this server alone, so the test has to kill it and wait for its exit itself.
    process->send_signal(SIGKILL);
    process->wait();
}

TEST(RuntimeState, StartGenerationsPerRole) {
    auto app = bare_app();
    ASSERT_TRUE(commands::runtime::start_runtime(app->app(), nullptr, false));
    Runtime& runtime = *app->app().state<Runtime>();
    // Before a role's first start, generation 0 does not count as current; the first number handed
    // out is 1.
    EXPECT_FALSE(runtime.start_is_current("chat-a", 0));
    EXPECT_EQ(runtime.next_generation("chat-a"), 1u);
    EXPECT_EQ(runtime.next_generation("chat-a"), 2u);
    // Each role counts on its own: after chat-a has reached 2, autocomplete still begins at 1.
    EXPECT_EQ(runtime.next_generation("autocomplete"), 1u);
    EXPECT_FALSE(runtime.start_is_current("chat-a", 1));
    EXPECT_TRUE(runtime.start_is_current("chat-a", 2));
    EXPECT_TRUE(runtime.start_is_current("autocomplete", 1));
}

TEST(RuntimeState, AModelsStopReachesOnlyTheCurrentStartsLoadingIt) {
    auto app = bare_app();
    ASSERT_TRUE(commands::runtime::start_runtime(app->app(), nullptr, false));
    Runtime& runtime = *app->app().state<Runtime>();
    const std::uint64_t replaced = runtime.begin_start("chat-a", "m");
    const std::uint64_t other_model = runtime.begin_start("chat-a", "n");  // supersedes the first
    const std::uint64_t loading = runtime.begin_start("chat-b", "m");
    const std::uint64_t ended = runtime.begin_start("chat-c", "m");
    // Ending a start takes it out of reach of a model's stop but keeps its generation current, as
    // the chat-c check below shows.
    runtime.end_start("chat-c", ended);
    runtime.end_start("chat-a", replaced);  // the older start's end leaves the newer record alone

    // Of the three starts made for "m", chat-a's was replaced by one for "n" and chat-c's has
    // ended, which leaves chat-b alone.
    EXPECT_EQ(runtime.stop_starts_of_model("m"), std::vector<std::string>{"chat-b"});
    EXPECT_FALSE(runtime.start_is_current("chat-b", loading));
    EXPECT_TRUE(runtime.stopped_since("chat-b", loading));
    EXPECT_TRUE(runtime.start_is_current("chat-c", ended));
    EXPECT_TRUE(runtime.start_is_current("chat-a", other_model));
    EXPECT_FALSE(runtime.stopped_since("chat-a", replaced));  // it lost to a start, not to a stop
    // The stop is taken once: a second look finds nothing current to stop.
    EXPECT_TRUE(runtime.stop_starts_of_model("m").empty());
    // The earlier stops of "m" did not touch chat-a's record for "n", and neither did the late end
    // of its replaced start.
    EXPECT_EQ(runtime.stop_starts_of_model("n"), std::vector<std::string>{"chat-a"});
}

TEST(RuntimeState, KeysAreFreshLowerCaseHex) {
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        const std::string key = random_key();
        // 48 hex digits carry 24 bytes.
        ASSERT_EQ(key.size(), 48u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        keys.insert(key);
    }
    // The set drops duplicates, so a size of 100 means that no key came up twice.
    EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
}  // namespace velmoran::runtime
