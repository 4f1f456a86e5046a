#include "projects/guide.h"

#include <cerrno>

#include "base/os_error.h"
#include "proc/guard.h"
#include "proc/program_checks.h"
#include "projects/files.h"
#include "projects/paths.h"

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

// The longest start of valid UTF-8 `text` that is at most `limit` bytes and ends on a character.
std::size_t character_cut(std::string_view text, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

Result<void> start_terminal(std::string_view program, const std::string& folder,
                            std::optional<std::string_view> search_path) {
    auto found = find_program_on_path(program, search_path);
    if (!found) return fail(os_error_text(ENOENT));
    proc_guard::Command command;
    command.program = *found;
    command.cwd = folder;
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Null;
    command.stderr_mode = proc_guard::Stdio::Null;
    // Its own session: the window must not end when the app's terminal or process group goes.
    command.new_session = true;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) return fail(std::move(child.error()));
    // Dropping the handle leaves the reaping to the guard, so no zombie stays behind.
    return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> guide_files(const fs::path& project) {
    for (std::string_view name : kGuideNames) {
        auto content = read_file(project, name, false);
        if (!content) continue;
        std::string text = std::move(content->text);
        if (text.size() > kGuideBytes) {
            text.resize(character_cut(text, kGuideBytes));
            text += "\u2026";
        }
        return std::pair{std::string(name), std::move(text)};
    }
    return std::nullopt;
}

Result<void> open_terminal(const fs::path& folder, std::optional<std::string_view> search_path) {
    const std::string working = strip_verbatim_prefix(folder);
    Result<void> last;
    for (std::string_view program : kTerminalPrograms) {
        last = start_terminal(program, working, search_path);
        if (last) return {};
    }
    return fail("The terminal couldn't open: " + last.error().message);
}

}  // namespace velmoran::projects
