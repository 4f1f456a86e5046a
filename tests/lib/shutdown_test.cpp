/*
 * Checks run_stop_steps from inside and from outside a process. Inside, steps that kill real
 * sleeping children stand around one that blocks past its deadline, and all of them write to one
 * log under a mutex. Outside, a helper process runs the steps and prints what it did, and its
 * children are then looked up by pid in /proc once it has ended.
 */
#include "lib/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "helper_process.h"
#include "proc/guard.h"

namespace velmoran::lib {
namespace {

using shell_test::Helper;

std::shared_ptr<proc_guard::Process> sleeper() {
    auto child = proc_guard::spawn_guarded({.program = "/bin/sleep", .args = {"300"}});
    if (!child) throw std::runtime_error(child.error().message);
    return child->process;
}

TEST(StopSteps, RunInOrderAndAStuckStepIsCutAtItsDeadline) {
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    };
    std::vector<std::shared_ptr<proc_guard::Process>> children;
    auto stopping = [&](std::string name) {
        auto child = sleeper();
        children.push_back(child);
        // name and child are copied because the step runs after stopping() has returned; what is
        // taken by reference lives as long as the test body.
        return [&, name, child] {
            note(name);
            proc_guard::kill_process_tree(*child);
        };
    };
    std::promise<void> release;
    // Shared so that the stuck step can hold its own copy and needs no local of the test while it
    // waits.
    auto released = release.get_future().share();
    std::vector<StopStep> steps = {
        {"models", stopping("models")},
        {"stuck",
         [&, released] {
             note("stuck started");
             released.wait();  // touches nothing of the test after this
         },
         std::chrono::milliseconds(100)},
        {"apps", stopping("apps")},
        {"terminals", stopping("terminals")},
    };
    EXPECT_EQ(run_stop_steps(steps), std::vector<std::string>{"stuck"});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"models", "stuck started", "apps", "terminals"}));
    }
    for (auto& child : children)
        EXPECT_TRUE(child->try_wait().has_value()) << child->id();
    // Released any earlier, the stuck step could end within its 100 ms and would not be reported
    // as cut.
    release.set_value();
}

// Alive and not a zombie waiting for a parent that never reaps.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name may itself hold a ')', so the last one counts. In "42 (sleep) S 1" it is at
    // 9 and the state letter at 11. A process that is gone has no stat file, which leaves the text
    // empty and gives false.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(StopSteps, NoChildSurvivesTheProcessEvenFromAStuckStep) {
    Helper helper({"stop-steps"});
    auto lines = helper.rest();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "cut stuck");
    EXPECT_EQ(lines[4], "done");
    EXPECT_TRUE(helper.wait().success());
    // The stuck step's child outlives the helper only until its guard notices the helper is gone.
    pid_t stuck = std::stoi(lines[1].substr(6));
    auto until = std::chrono::steady_clock::now() + shell_test::kHelperLimit;
    while (running(stuck) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(stuck)) << "child " << stuck << " survived";
    for (int i : {0, 2})
        EXPECT_TRUE(lines[i].starts_with("child ")) << lines[i];
}

}  // namespace
}  // namespace velmoran::lib
