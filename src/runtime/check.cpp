#include "runtime/check.h"

#include <cstdlib>

#include "proc/capture.h"
#include "runtime/failure.h"

namespace velmoran::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What a version check keeps of each output; an engine that says more has said enough.
constexpr std::size_t kMaxOutputBytes = 1 << 20;

bool contains_version(const std::string& text) {
    // Only ASCII letters matter: the word sought is ASCII, and no other byte lower-cases into one of its
    // letters, so replacing invalid UTF-8 first would change nothing.
    std::string lowered = text;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered.find("version") != std::string::npos;
}

}  // namespace

proc_guard::Command engine_command(const fs::path& exe, const fs::path& build_folder,
                                   std::vector<std::string> args) {
    proc_guard::Command command;
    command.program = exe.string();
    command.args = std::move(args);
    const fs::path folder = exe.parent_path();
    command.cwd = folder.empty() ? std::string(".") : folder.string();
    std::string search = fmt::format("{}:{}", folder.empty() ? "." : folder.string(), build_folder.string());
    if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
        search = fmt::format("{}:{}", search, inherited);
    command.env["LD_LIBRARY_PATH"] = std::move(search);
    return command;
}

Result<void> check_engine_version(const fs::path& exe, const fs::path& build_folder,
                                  std::chrono::milliseconds limit) {
    auto command = engine_command(exe, build_folder, {"--version"});
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    const auto deadline = Clock::now() + limit;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) return fail(engine_blocked_message(kCheckFailedPrefix, child.error()));
    proc_guard::CaptureLimits limits;
    limits.deadline = deadline;
    limits.max_bytes = kMaxOutputBytes;
    auto captured = proc_guard::capture_output(*child, limits);
    if (!captured) return fail(engine_blocked_message(kCheckFailedPrefix, captured.error()));
    if (captured->end != proc_guard::Captured::End::Exited)
        return fail("The downloaded llama.cpp engine didn't respond");
    const auto& output = captured->output;

    const proc_guard::ExitStatus status = captured->status;
    const std::optional<int> code = status.signal == 0 ? std::optional<int>(status.code) : std::nullopt;
    // The loader's exit comes first: its message about a too old library names a "version" too.
    if (auto sentence = spawn_error_message(code)) return fail(std::move(*sentence));
    if (!contains_version(output[0] + output[1]))
        return fail("Unexpected output from llama-server --version");
    return {};
}

}  // namespace velmoran::runtime
