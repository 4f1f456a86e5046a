// Left-over servers of an earlier run: which processes count as ours, and that only those are killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "runtime/runtime.h"
#include "runtime/support.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Copies the fake engine to different paths under a temporary root, starts each copy, and lets
// kill_orphan_servers loose on the runtime folder. One list holds processes that must count as
// ours, the other near misses by folder, name, letter case or script. The returned count and the
// way each process ended tell the lists apart: ours must have died of SIGKILL, while the others
// must still run and are then killed here. The label kept with each process names it in a failed
// expectation.
struct Started {
    std::string name;
    std::shared_ptr<proc_guard::Process> process;
};

// A copy of the fake engine at `path`, started with `args` (it sleeps until killed).
Started start_copy(std::string name, const fs::path& path, std::vector<std::string> args = {}) {
    fs::create_directories(path.parent_path());
    fs::copy_file(VELMORAN_FAKE_ENGINE, path, fs::copy_options::overwrite_existing);
    proc_guard::Command command;
    command.program = path.string();
    command.args = std::move(args);
    command.stdin_mode = proc_guard::Stdio::Null;
    // The copy no longer lies beside the fake's shared library, so the loader is pointed at the
    // folder where that library was built.
    command.env["LD_LIBRARY_PATH"] = fs::path(VELMORAN_FAKE_ENGINE_LIB).parent_path().string();
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) throw std::runtime_error(child.error().message);
    return {std::move(name), child->process};
}

TEST(RuntimeOrphans, KillsOnlyServersInsideTheRuntimeFolder) {
    TempDir root;
    const fs::path runtime = root / "data/runtime";
    std::vector<Started> ours = {
        start_copy("engine", runtime / "b12110/cpu/build/bin/llama-server"),
        start_copy("deleted engine", runtime / "b12110/vulkan/llama-server"),
        start_copy("image server", runtime / "sd-master-945-a1ded76/cpu/sd-server"),
        start_copy("mlx text server", runtime / "mlx-20261009/python/bin/python3.11",
                   {"-u", "/somewhere/velmoran_mlx_lm.py", "--port", "1"}),
        start_copy("mlx vision server", runtime / "mlx-20261009/python/bin/python3",
                   {"-m", "mlx_vlm.server"}),
    };
    // A reinstalled engine's server still counts: the kernel then names its program "… (deleted)".
    fs::remove(runtime / "b12110/vulkan/llama-server");
    std::vector<Started> others = {
        start_copy("outside", root / "elsewhere/llama-server"),
        start_copy("beside, same start", root / "data/runtime-old/b12110/cpu/llama-server"),
        start_copy("other name", runtime / "b12110/cpu/llama-server-helper"),
        start_copy("upper case", runtime / "b12110/cpu/LLAMA-SERVER"),
        start_copy("python without our script", runtime / "mlx-20261009/python/bin/python3.12",
                   {"-m", "http.server"}),
        start_copy("not python", runtime / "mlx-20261009/python/bin/ruby", {"velmoran_mlx_lm.py"}),
    };

    // The folder is given with a ".." in it although the programs were started through the plain
    // path, so both spellings must be brought to one form before they are compared. The expected
    // count is 5, with the deleted engine included.
    EXPECT_EQ(kill_orphan_servers(root / "data/../data/runtime"), ours.size());
    for (auto& started : ours)
        EXPECT_EQ(started.process->wait(), (proc_guard::ExitStatus{-1, SIGKILL})) << started.name;
    for (auto& started : others) {
        // No exit status yet means the process is still running. This has to be looked at before
        // the kill that follows, which only cleans up.
        EXPECT_EQ(started.process->try_wait(), std::nullopt) << started.name;
        started.process->send_signal(SIGKILL);
        started.process->wait();
    }
}

TEST(RuntimeOrphans, NothingToKillWhenTheFolderIsMissing) {
    TempDir root;
    EXPECT_EQ(kill_orphan_servers(root / "runtime"), 0u);
}

}  // namespace
}  // namespace velmoran::runtime
