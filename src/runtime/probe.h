// probe.h: what this computer can run: processor, hardware threads, memory, free disk beside the
// models, and the raw descriptions of its graphics adapters. The core only gathers; the frontend reads
// the texts. Every part that can't be found stays null and the probe still succeeds.
//
// On Linux the record carries `linux` (never `windows`, never `gpuWorkingSetBytes`):
//   cpuinfo       the first processor's block of /proc/cpuinfo, trimmed
//   nvidiaList    "nvidia-smi --query-gpu=name,memory.total,compute_cap --format=csv,noheader,nounits"
//   nvidiaHeader  a plain "nvidia-smi" run
//   drm           one line per /sys/class/drm/cardN (connectors such as card0-DP-1 left out), in card
//                 number order, lines joined by "\n":
//                     <name> vendor=<id> device=<id> driver=<driver> vram=<bytes>
//                 e.g. "card0 vendor=0x1002 device=0x73bf driver=amdgpu vram=17163091968"; the ids are
//                 the device's sysfs "vendor" and "device" texts, the driver the name its "driver" link
//                 points at, vram its "mem_info_vram_total" where the driver gives one (amdgpu
//                 does). A field whose file is missing or unreadable, or holds more than one word
//                 (vram: anything but digits), is left out of its line; the name is always there.
//                 Null when there is no card.
//   vulkan        "vulkaninfo --summary"
// Each program's standard output is passed on trimmed; a program that is missing, exits non-zero,
// prints nothing but white space or anything that is not UTF-8, or runs past its limit gives null.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace velmoran::probe {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// How often a running program is asked whether it has ended.
inline constexpr Millis kPollInterval{50};
inline constexpr Millis kNvidiaLimit = std::chrono::seconds(10);
inline constexpr Millis kVulkanLimit = std::chrono::seconds(10);

struct LinuxProbe {
    std::optional<std::string> cpuinfo;
    std::optional<std::string> nvidia_list;
    std::optional<std::string> nvidia_header;
    std::optional<std::string> drm;
    std::optional<std::string> vulkan;
};

struct HardwareProbe {
    std::string platform;
    std::string arch;
    std::uint64_t threads = 1;
    std::uint64_t total_memory_bytes = 0;
    std::optional<std::uint64_t> free_disk_bytes;
    std::optional<std::string> cpu_brand;
    std::optional<std::uint64_t> gpu_working_set_bytes;  // no Linux source: always left out
    std::optional<LinuxProbe> linux_probe;
};

// Where the probe looks. The app uses the defaults; tests point the roots at fixture trees, the search
// list at stub programs and shorten the limits.
struct Options {
    fs::path proc_root = "/proc";
    fs::path sys_root = "/sys";
    // ":"-separated folders the programs are looked up in; none: this process's PATH.
    std::optional<std::string> search_path;
    Millis nvidia_limit = kNvidiaLimit;  // each of the two nvidia-smi runs
    Millis vulkan_limit = kVulkanLimit;
};

struct CpuBrand {
    std::optional<std::string> brand;  // the first processor's "model name", trimmed; none when empty
    std::uint64_t total_memory_bytes = 0;
};

// The brand text and the machine's physical memory, read afresh.
CpuBrand cpu_brand(const fs::path& proc_root = "/proc");

// The whole probe for the models folder `models_folder`, the programs run one after the other.
// Blocking; never fails.
HardwareProbe probe_hardware(const fs::path& models_folder, const Options& options = {});

// Runs `program` (found on `search_path`, else on PATH, and started by its absolute path) with
// standard input and error on /dev/null, in a process group of its own, its output drained by a thread.
// Gives the trimmed output when it exits 0 within `limit` and the output is UTF-8 and not blank. At the
// limit the program's whole group is killed; nothing of the group outlives the call. Blocking.
std::optional<std::string> run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                            Millis limit,
                                            std::optional<std::string_view> search_path = std::nullopt);

// The `drm` text of a /sys tree, or none when it holds no card.
std::optional<std::string> drm_cards(const fs::path& sys_root);

}  // namespace velmoran::probe

template <>
struct velmoran::json::Describe<velmoran::probe::LinuxProbe> {
    using T = velmoran::probe::LinuxProbe;
    static constexpr auto record = json::record<T>(
        "LinuxProbe", json::optional("cpuinfo", &T::cpuinfo), json::optional("nvidiaList", &T::nvidia_list),
        json::optional("nvidiaHeader", &T::nvidia_header), json::optional("drm", &T::drm),
        json::optional("vulkan", &T::vulkan));
};

template <>
struct velmoran::json::Describe<velmoran::probe::HardwareProbe> {
    using T = velmoran::probe::HardwareProbe;
    static constexpr auto record = json::record<T>(
        "HardwareProbe", json::field("platform", &T::platform), json::field("arch", &T::arch),
        json::field("threads", &T::threads), json::field("totalMemoryBytes", &T::total_memory_bytes),
        json::optional("freeDiskBytes", &T::free_disk_bytes), json::optional("cpuBrand", &T::cpu_brand),
        json::optional("gpuWorkingSetBytes", &T::gpu_working_set_bytes, json::omit_none),
        json::optional("linux", &T::linux_probe, json::omit_none));
};
