// The hardware probe on fixture /proc and /sys trees, with stub programs in a temporary folder given as
// the search list, so nothing depends on this machine's processor, graphics adapters or drivers.
#include "runtime/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/json_text.h"
#include "proc/tree.h"
#include "support/temp_dir.h"

namespace velmoran::probe {
namespace {

namespace fs = std::filesystem;

// The architecture this test was built for, in the probe's words.
#if defined(__aarch64__)
constexpr std::string_view kThisArch = "arm64";
#else
constexpr std::string_view kThisArch = "x64";
#endif
using velmoran::testing::TempDir;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    ASSERT_TRUE(file) << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A shell script in the stub folder. Every stub is written before the first one runs: a file still open
// for writing while another thread forks can't be executed.
void write_stub(const fs::path& folder, const std::string& name, std::string_view body) {
    const fs::path path = folder / name;
    write_file(path, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(path.c_str(), 0755);
}

// The processes still alive (zombies do not count: they hold nothing) in the process group `group`.
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> live;
    for (const auto& info : proc_tree::list_processes())
        if (info.pgrp == group && !info.ended()) live.push_back(info.pid);
    return live;
}

pid_t read_pid(const fs::path& path) {
    return static_cast<pid_t>(std::stol(read_file(path)));
}

// A stub that records its group, starts a child that holds the output pipe, and then does `rest`.
std::string with_pipe_holding_child(const fs::path& record, std::string_view rest) {
    return fmt::format("echo $$ > '{0}/group'\nsleep 600 &\necho $! > '{0}/child'\necho partial\n{1}",
                       record.string(), rest);
}

TEST(ProbeRunWithTimeout, PassesOnTrimmedOutputAndGivesNullForEveryFailure) {
    TempDir dir;
    const fs::path stubs = dir.path() / "bin";
    fs::create_directories(stubs);
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"fixed", R"(printf '  \n GPU 0: Tesla T4, 15360, 7.5 \n\n')", {}, "GPU 0: Tesla T4, 15360, 7.5"},
        {"args", R"(printf '%s|' "$@")", {"--summary", "a b"}, "--summary|a b|"},
        {"unicode", R"(printf '\342\200\203Radeon\302\240\n')", {}, "Radeon"},  // em space, no-break space
        {"blank", R"(printf ' \t\n\r\n  ')", {}, std::nullopt},
        {"empty", "true", {}, std::nullopt},
        {"not-utf8", R"(printf 'GPU \377\376\n')", {}, std::nullopt},
        {"exit-1", "echo 'GPU 0'; exit 1", {}, std::nullopt},
        {"signal", "echo 'GPU 0'; kill -9 $$", {}, std::nullopt},
        // More than a pipe holds: the output must be drained while the program runs, or it never ends.
        {"large", "head -c 300000 /dev/zero | tr '\\0' a", {}, std::string(300000, 'a')},
        // A tool that prints more than any adapter summary is dropped, not held until its limit.
        {"at-the-cap", "head -c 1048576 /dev/zero | tr '\\0' a", {}, std::string(1 << 20, 'a')},
        {"flood", "head -c 1048577 /dev/zero | tr '\\0' a", {}, std::nullopt},
    };
    for (const auto& c : cases)
        write_stub(stubs, c.name, c.body);
    for (const auto& c : cases)
        EXPECT_EQ(run_with_timeout(c.name, c.args, 10s, stubs.string()), c.expected) << c.name;
    EXPECT_EQ(run_with_timeout("absent", {}, 10s, stubs.string()), std::nullopt);
    // Only the given folders are searched.
    EXPECT_EQ(run_with_timeout("fixed", {}, 10s, (dir.path() / "elsewhere").string()), std::nullopt);
}

TEST(ProbeRunWithTimeout, KillsTheWholeGroupOfAProgramThatHangsOrLeavesAChildBehind) {
    TempDir dir;
    const fs::path stubs = dir.path() / "bin";
    struct Case {
        std::string name;
        std::string rest;  // what the stub does once its child holds the pipe
    };
    const Case cases[] = {
        {"hangs", "wait"},
        // Ended well, but its child still holds the output open: waited for only until the limit.
        {"leaves-child", "exit 0"},
        {"fails-with-child", "exit 3"},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir.path() / c.name);
        write_stub(stubs, c.name, with_pipe_holding_child(dir.path() / c.name, c.rest));
    }
    for (const auto& c : cases) {
        // Returns although the child would hold the pipe for ten minutes.
        EXPECT_EQ(run_with_timeout(c.name, {}, 400ms, stubs.string()), std::nullopt) << c.name;
        const pid_t group = read_pid(dir.path() / c.name / "group");
        EXPECT_EQ(live_members(group), std::vector<pid_t>{}) << c.name;
        const auto child = proc_tree::read_process(read_pid(dir.path() / c.name / "child"));
        EXPECT_TRUE(!child || child->ended() || child->pgrp != group) << c.name;
    }
}

// A fixture /proc with `cpuinfo`, or none when `cpuinfo` is empty.
fs::path proc_tree_with(const fs::path& root, std::optional<std::string_view> cpuinfo) {
    fs::create_directories(root);
    if (cpuinfo) write_file(root / "cpuinfo", *cpuinfo);
    return root;
}

constexpr std::string_view kIntelCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
    "flags\t\t: fpu vme\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Second CPU\n\n";
constexpr std::string_view kArmCpuinfo =
    "\nprocessor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n\nprocessor\t: 1\nBogoMIPS\t: 50.00\n";

TEST(ProbeCpuinfo, GivesTheFirstProcessorsBlockAndModelName) {
    TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string_view> cpuinfo;
        std::optional<std::string> block;
        std::optional<std::string> brand;
    };
    const Case cases[] = {
        {"intel", kIntelCpuinfo,
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
         "flags\t\t: fpu vme",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"no-model-name", kArmCpuinfo, "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41",
         std::nullopt},
        {"empty-model-name", "processor\t: 0\nmodel name\t:  \t\n",
         "processor\t: 0\nmodel name\t:", std::nullopt},
        {"blank-file", " \n\n", std::nullopt, std::nullopt},
        {"no-file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Options options;
        options.proc_root = proc_tree_with(dir.path() / c.name, c.cpuinfo);
        options.sys_root = dir.path() / "no-sys";
        options.search_path = (dir.path() / "no-programs").string();
        const HardwareProbe probe = probe_hardware(dir.path(), options);
        ASSERT_TRUE(probe.linux_probe) << c.name;
        EXPECT_EQ(probe.linux_probe->cpuinfo, c.block) << c.name;
        EXPECT_EQ(probe.cpu_brand, c.brand) << c.name;
        EXPECT_EQ(cpu_brand(options.proc_root).brand, c.brand) << c.name;
    }
}

// One card of a fixture /sys: its device's attributes, and a driver link when `driver` is not empty.
void add_card(const fs::path& sys, const std::string& name, std::string_view vendor, std::string_view device,
              std::string_view driver, std::optional<std::string_view> vram = std::nullopt) {
    const fs::path folder = sys / "devices" / ("pci-" + name);
    if (!vendor.empty()) write_file(folder / "vendor", vendor);
    if (!device.empty()) write_file(folder / "device", device);
    if (vram) write_file(folder / "mem_info_vram_total", *vram);
    if (!driver.empty()) {
        fs::create_directories(sys / "bus" / "pci" / "drivers" / driver);
        fs::create_directory_symlink(fs::path("../../bus/pci/drivers") / driver, folder / "driver");
    }
    fs::create_directories(sys / "class" / "drm" / name);
    fs::create_directory_symlink(folder, sys / "class" / "drm" / name / "device");
}

TEST(ProbeDrm, DescribesEachCardInNumberOrderWithoutConnectors) {
    TempDir dir;
    const fs::path sys = dir.path() / "sys";
    add_card(sys, "card0", "0x1002\n", "0x73bf\n", "amdgpu", "17163091968\n");
    add_card(sys, "card1", "0x8086\n", "0x46a6\n", "i915");
    add_card(sys, "card10", "0x10de\n", "", "");                         // no device id, no driver bound
    add_card(sys, "card2", "0x10de\n", "0x2684\n", "nvidia", "lots\n");  // not a number: left out
    fs::create_directories(sys / "class" / "drm" / "card0-DP-1");
    fs::create_directories(sys / "class" / "drm" / "card1-HDMI-A-1");
    fs::create_directories(sys / "class" / "drm" / "renderD128");
    write_file(sys / "class" / "drm" / "version", "drm 1.1.0 20060810\n");

    EXPECT_EQ(drm_cards(sys),
              std::optional<std::string>("card0 vendor=0x1002 device=0x73bf driver=amdgpu vram=17163091968\n"
                                         "card1 vendor=0x8086 device=0x46a6 driver=i915\n"
                                         "card2 vendor=0x10de device=0x2684 driver=nvidia\n"
                                         "card10 vendor=0x10de"));

    const fs::path connectors_only = dir.path() / "connectors";
    fs::create_directories(connectors_only / "class" / "drm" / "card0-eDP-1");
    EXPECT_EQ(drm_cards(connectors_only), std::nullopt);
    EXPECT_EQ(drm_cards(dir.path() / "nothing"), std::nullopt);
}

TEST(ProbeHardware, RunsEveryProgramInTurnAndSurvivesOneThatHangs) {
    TempDir dir;
    const fs::path stubs = dir.path() / "bin";
    fs::create_directories(dir.path() / "nvidia");
    // nvidia-smi hangs in both runs; vulkaninfo, which runs after them, must still answer.
    const fs::path runs = dir.path() / "nvidia" / "runs";
    write_stub(stubs, "nvidia-smi",
               fmt::format("echo run >> '{}'\n{}", runs.string(),
                           with_pipe_holding_child(dir.path() / "nvidia", "wait")));
    write_stub(stubs, "vulkaninfo", R"(printf '\nVulkan Instance Version: 1.3.239 (%s)\n\n' "$*")");
    Options options;
    options.proc_root = proc_tree_with(dir.path() / "proc", kIntelCpuinfo);
    options.sys_root = dir.path() / "sys";
    add_card(options.sys_root, "card0", "0x1af4\n", "0x1050\n", "virtio-pci");
    options.search_path = stubs.string();
    options.nvidia_limit = 300ms;
    options.vulkan_limit = 10s;

    const HardwareProbe probe = probe_hardware(dir.path() / "models", options);
    ASSERT_TRUE(probe.linux_probe);
    EXPECT_EQ(probe.linux_probe->nvidia_list, std::nullopt);
    EXPECT_EQ(probe.linux_probe->nvidia_header, std::nullopt);
    EXPECT_EQ(probe.linux_probe->vulkan, "Vulkan Instance Version: 1.3.239 (--summary)");
    EXPECT_EQ(probe.linux_probe->drm, "card0 vendor=0x1af4 device=0x1050 driver=virtio-pci");
    EXPECT_EQ(live_members(read_pid(dir.path() / "nvidia" / "group")), std::vector<pid_t>{});
    EXPECT_EQ(read_file(runs), "run\nrun\n");  // the header run still came after the hung list run
}

TEST(ProbeHardware, AsksNvidiaSmiForTheListThenTheHeader) {
    TempDir dir;
    const fs::path stubs = dir.path() / "bin";
    write_stub(stubs, "nvidia-smi", R"(if [ $# -eq 0 ]; then echo header; else echo "list $*"; fi)");
    Options options;
    options.proc_root = dir.path() / "proc";
    options.sys_root = dir.path() / "sys";
    options.search_path = stubs.string();
    const HardwareProbe probe = probe_hardware(dir.path(), options);
    ASSERT_TRUE(probe.linux_probe);
    EXPECT_EQ(probe.linux_probe->nvidia_list,
              "list --query-gpu=name,memory.total,compute_cap --format=csv,noheader,nounits");
    EXPECT_EQ(probe.linux_probe->nvidia_header, "header");
    EXPECT_EQ(probe.linux_probe->vulkan, std::nullopt);  // no such program in the list
}

TEST(ProbeHardware, WritesTheLinuxRecordInItsOrderWithoutTheOtherPlatformsMembers) {
    TempDir dir;
    Options options;
    options.proc_root = proc_tree_with(dir.path() / "proc", kIntelCpuinfo);
    options.sys_root = dir.path() / "sys";
    options.search_path = (dir.path() / "bin").string();
    const HardwareProbe probe = probe_hardware(dir.path(), options);
    EXPECT_EQ(probe.platform, "linux");
    EXPECT_EQ(probe.arch, kThisArch);
    EXPECT_GE(probe.threads, 1u);
    EXPECT_GT(probe.total_memory_bytes, 0u);
    ASSERT_TRUE(probe.free_disk_bytes);
    const std::string written = framework::to_json_text(probe);
    const std::string expected_start = fmt::format(
        R"({{"platform":"linux","arch":"{}","threads":{},"totalMemoryBytes":{},"freeDiskBytes":{},)"
        R"("cpuBrand":"Intel(R) Xeon(R) CPU @ 2.20GHz","linux":{{"cpuinfo":)",
        kThisArch, probe.threads, probe.total_memory_bytes, *probe.free_disk_bytes);
    EXPECT_EQ(written.substr(0, expected_start.size()), expected_start);
    EXPECT_TRUE(written.ends_with(R"(,"nvidiaList":null,"nvidiaHeader":null,"drm":null,"vulkan":null}})"))
        << written;
    EXPECT_EQ(written.find("windows"), std::string::npos);
    EXPECT_EQ(written.find("gpuWorkingSetBytes"), std::string::npos);

    // A folder that isn't there has no disk to ask.
    EXPECT_EQ(probe_hardware(dir.path() / "missing" / "models", options).free_disk_bytes, std::nullopt);
}

}  // namespace
}  // namespace velmoran::probe
