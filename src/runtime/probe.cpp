#include "runtime/probe.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_entry.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "proc/guard.h"
#include "proc/program_checks.h"
#include "runtime/server.h"

namespace velmoran::probe {
namespace {

using Steady = std::chrono::steady_clock;

// How long a reader may still take once the program's group is gone: only a descendant that left the
// group (and so escaped the kill) can still hold the pipe, and then the reader is left to end by itself.
constexpr Millis kReaderGrace{1000};
// The adapters' tools print a few KiB; a tool that prints more than this is not the one we asked for,
// and its output is dropped rather than held until its limit.
constexpr std::size_t kMaxOutputBytes = 1 << 20;
// sysfs attributes are a line or two; anything longer is not what we asked for.
constexpr std::size_t kMaxAttributeBytes = 4096;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "the hardware probe knows x86-64 and aarch64"
#endif

// What the reader thread took from the program's standard output.
struct Drain {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool failed = false;  // a read failed, or the output passed kMaxOutputBytes
    std::string text;

    bool wait_until(Steady::time_point deadline) {
        std::unique_lock lock(mutex);
        return ended.wait_until(lock, deadline, [this] { return done; });
    }
};

void drain_pipe(const std::shared_ptr<Drain>& drain, UniqueFd pipe) {
    std::string text;
    bool failed = false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        // Past the limit the pipe is still read to its end, so the program is never held up writing.
        if (failed) continue;
        if (text.size() + static_cast<std::size_t>(n) > kMaxOutputBytes) {
            failed = true;
            std::string().swap(text);
            continue;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(drain->mutex);
    drain->text = std::move(text);
    drain->failed = failed;
    drain->done = true;
    drain->ended.notify_all();
}

std::optional<std::string> accepted_output(const Drain& drain) {
    if (drain.failed || !utf8::is_valid(drain.text)) return std::nullopt;
    const std::string_view trimmed = white_space::trim(drain.text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text;
    text.resize(kMaxAttributeBytes);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return text;
}

// A sysfs value as one token: trimmed, UTF-8, not empty and without white space inside.
std::optional<std::string> attribute_token(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    const std::string_view trimmed = white_space::trim(*text);
    if (trimmed.empty() || white_space::split(trimmed).size() != 1) return std::nullopt;
    return std::string(trimmed);
}

// The first block of /proc/cpuinfo: its text up to the first blank line, leading blank lines skipped.
std::string first_processor_block(std::string_view all) {
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = std::min(all.find('\n', start), all.size());
        if (!white_space::trim(all.substr(start, end - start)).empty()) break;
        start = end + 1;
    }
    if (start >= all.size()) return {};
    std::size_t at = start;
    while (at < all.size()) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        if (white_space::trim(all.substr(at, end - at)).empty()) break;
        at = end + 1;
    }
    return std::string(white_space::trim(all.substr(start, std::min(at, all.size()) - start)));
}

std::optional<std::string> model_name(std::string_view block) {
    std::size_t at = 0;
    while (at < block.size()) {
        const std::size_t end = std::min(block.find('\n', at), block.size());
        const std::string_view line = block.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || white_space::trim(line.substr(0, colon)) != "model name")
            continue;
        const std::string_view value = white_space::trim(line.substr(colon + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> cpuinfo_block(const fs::path& proc_root) {
    auto all = read_whole_file(proc_root / "cpuinfo");
    if (!all) return std::nullopt;
    std::string block = first_processor_block(utf8::lossy(*all));
    if (block.empty()) return std::nullopt;
    return block;
}

std::uint64_t hardware_threads() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count >= 1 ? static_cast<std::uint64_t>(count) : 1;
}

// The file system that holds the folder answers for itself, so no mount table is read and matched by
// text (where /home would also prefix /home2).
std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) canonical = folder;
    struct statvfs st {};
    if (::statvfs(canonical.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The number of a "cardN" entry; none for connectors ("card0-DP-1") and everything else.
std::optional<unsigned> card_number(std::string_view name) {
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    unsigned number = 0;
    const char* first = name.data() + 4;
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || end != last) return std::nullopt;
    return number;
}

std::string card_line(const fs::path& card, const std::string& name) {
    const fs::path device = card / "device";
    std::string line = name;
    if (auto vendor = attribute_token(device / "vendor")) line += " vendor=" + *vendor;
    if (auto id = attribute_token(device / "device")) line += " device=" + *id;
    std::error_code ec;
    const fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec) {
        const std::string driver_name = driver.filename().string();
        if (!driver_name.empty() && utf8::is_valid(driver_name) &&
            white_space::split(driver_name).size() == 1)
            line += " driver=" + driver_name;
    }
    if (auto vram = attribute_token(device / "mem_info_vram_total")) {
        const bool digits =
            std::all_of(vram->begin(), vram->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) line += " vram=" + *vram;
    }
    return line;
}

}  // namespace

CpuBrand cpu_brand(const fs::path& proc_root) {
    CpuBrand out;
    if (auto block = cpuinfo_block(proc_root)) out.brand = model_name(*block);
    out.total_memory_bytes = runtime::total_memory();
    return out;
}

std::optional<std::string> drm_cards(const fs::path& sys_root) {
    std::vector<std::pair<unsigned, std::string>> cards;
    std::error_code ec;
    const fs::path drm = sys_root / "class" / "drm";
    for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto number = card_number(name)) cards.emplace_back(*number, std::move(name));
    }
    if (cards.empty()) return std::nullopt;
    std::sort(cards.begin(), cards.end());
    std::string text;
    for (const auto& [number, name] : cards) {
        if (!text.empty()) text.push_back('\n');
        text += card_line(drm / name, name);
    }
    return text;
}

std::optional<std::string> run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                            Millis limit, std::optional<std::string_view> search_path) {
    auto path = projects::find_program_on_path(program, search_path);
    if (!path) return std::nullopt;
    proc_guard::Command command;
    command.program = std::move(*path);
    command.args = args;
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Null;
    // A group of its own, so a program that started children of its own can be ended with them: they
    // would otherwise keep the pipe, and the reader, alive.
    command.process_group = true;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) return std::nullopt;
    std::shared_ptr<proc_guard::Process> process = child->process;

    auto drain = std::make_shared<Drain>();
    std::thread reader;
    try {
        reader = std::thread([drain, pipe = std::move(child->stdout_pipe)]() mutable {
            velmoran::threads::enter("probe output");
            drain_pipe(drain, std::move(pipe));
        });
    } catch (const std::system_error&) {
        // The whole probe fails with it, but the program must not be left running.
        proc_guard::kill_process_tree(*process);
        throw;
    }

    const auto deadline = Steady::now() + limit;
    std::optional<std::string> result;
    for (;;) {
        // The program is not reaped here: while it is unreaped its group's number stays its own, so
        // the kill below reaches only what it left behind, however long its output takes.
        if (auto status = process->peek()) {
            // A program that ended well may still have left a child holding the pipe: wait for its
            // output only until the limit.
            if (status->success() && drain->wait_until(deadline)) result = accepted_output(*drain);
            break;
        }
        const auto now = Steady::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Steady::duration>(kPollInterval, deadline - now));
    }
    // Ends the program if it is still running, and whatever of its group is left either way; then
    // reaps it.
    proc_guard::kill_process_tree(*process);

    if (drain->wait_until(Steady::now() + kReaderGrace))
        reader.join();
    else
        reader.detach();  // it holds its own share of the drain and ends when the pipe closes
    return result;
}

HardwareProbe probe_hardware(const fs::path& models_folder, const Options& options) {
    HardwareProbe probe;
    probe.platform = "linux";
    probe.arch = std::string(kArch);
    CpuBrand brand = cpu_brand(options.proc_root);
    probe.cpu_brand = std::move(brand.brand);
    probe.total_memory_bytes = brand.total_memory_bytes;
    probe.threads = hardware_threads();
    probe.free_disk_bytes = free_disk_bytes(models_folder);

    const std::optional<std::string_view> search =
        options.search_path ? std::optional<std::string_view>(*options.search_path) : std::nullopt;
    LinuxProbe found;
    found.cpuinfo = cpuinfo_block(options.proc_root);
    found.nvidia_list = run_with_timeout(
        "nvidia-smi", {"--query-gpu=name,memory.total,compute_cap", "--format=csv,noheader,nounits"},
        options.nvidia_limit, search);
    found.nvidia_header = run_with_timeout("nvidia-smi", {}, options.nvidia_limit, search);
    found.drm = drm_cards(options.sys_root);
    found.vulkan = run_with_timeout("vulkaninfo", {"--summary"}, options.vulkan_limit, search);
    probe.linux_probe = std::move(found);
    return probe;
}

}  // namespace velmoran::probe
