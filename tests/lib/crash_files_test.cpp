#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "helper_process.h"
#include "updates/feedback.h"

namespace velmoran::feedback {
namespace {

namespace fs = std::filesystem;
using shell_test::Helper;
using shell_test::TempDir;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrashFiles, ACrashIsWrittenToLastCrash) {
    struct Case {
        std::string mode;
        int signal;
        std::string report;
    };
    const Case cases[] = {
        {"crash-terminate", SIGABRT, "Velmoran 0.3.0 stopped: uncaught exception: the helper gave up\n"},
        {"crash-signal", SIGSEGV, "Velmoran 0.3.0 stopped: fatal signal 11 (SIGSEGV)\n"},
    };
    for (const auto& c : cases) {
        TempDir data;
        Helper helper({c.mode, data.path().string()}, {{"ASAN_OPTIONS", "handle_segv=0:handle_abort=0"}});
        auto status = helper.wait();
        EXPECT_EQ(status.signal, c.signal) << c.mode;
        EXPECT_EQ(read(data.path() / "last-crash.txt"), c.report) << c.mode;
    }
}

TEST(CrashFiles, TheLastCrashBecomesThePendingOneAtStart) {
    TempDir data;
    std::ofstream(data.path() / "last-crash.txt") << "the crash before";
    std::ofstream(data.path() / "pending-crash.txt") << "an older one";
    // Run in a helper: installing the recording here would leave it in the test process.
    Helper helper({"crash-terminate", data.path().string()}, {{"ASAN_OPTIONS", "handle_abort=0"}});
    helper.wait();
    EXPECT_EQ(read(data.path() / "pending-crash.txt"), "the crash before");
    EXPECT_EQ(read(data.path() / "last-crash.txt"),
              "Velmoran 0.3.0 stopped: uncaught exception: the helper gave up\n");
}

}  // namespace
}  // namespace velmoran::feedback
