// program_checks.cpp: checks on programs that connectors start on this computer.
#include "proc/program_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/utf8.h"

namespace velmoran::projects {
namespace {

constexpr std::string_view kProgramSentence =
    "Give the program to start, like npx, uvx, docker or a full path.";
constexpr std::string_view kArgumentsSentence = "Too many or too long arguments.";
constexpr std::string_view kEnvironmentSentence =
    "Environment names are letters, numbers and _ (like API_KEY).";

// Characters that would let the program text be read as a command line instead of one program. All
// are ASCII, so looking at bytes is the same as looking at decoded characters.
bool refused_in_program(char c) {
    // A space is not in the list, so a full path with spaces in it still passes as one program.
    switch (c) {
        case '\0':
        case '\n':
        case '$':
        case '&':
        case ';':
        case '<':
        case '>':
        case '`':
        case '|':
            return true;
        default:
            return false;
    }
}

// An "=" or a NUL byte fails here like any other stray character, so a name can't carry a value of
// its own or be cut short in the child's environment.
bool valid_environment_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // The ranges are spelled out instead of using isalnum, so the answer doesn't change with
        // the locale. The bytes of a non-ASCII letter fall outside all of them, so "CLÉ" is
        // refused.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. The S_ISREG test is needed
    // because folders usually carry the execute bit too and would pass the access check below.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Only joins, never normalises: with /home/a as the working folder, "bin/tool" becomes
// "/home/a/bin/tool", and "./tool" keeps its dot as "/home/a/./tool".
std::string absolute(std::string path) {
    if (!path.empty() && path.front() == '/') return path;
    // With a null buffer getcwd allocates one of the right size, which is ours to free once it has
    // been copied.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string joined = cwd;
    std::free(cwd);
    // The root folder is "/" and already ends in a slash; for other folders it has to be added.
    if (joined.back() != '/') joined.push_back('/');
    return joined + path;
}

}  // namespace

Result<void> check_launch_command(std::string_view program, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment) {
    // The program is checked first, then the arguments, then the environment, and the first
    // failure decides which sentence is shown. Lengths are counted in bytes, not characters.
    if (program.empty() || program.size() > kMaxProgramBytes) return fail(std::string(kProgramSentence));
    for (char c : program)
        if (refused_in_program(c)) return fail(std::string(kProgramSentence));
    if (arguments.size() > kMaxArguments) return fail(std::string(kArgumentsSentence));
    // A NUL is refused because argv strings end at the first one, so the child would get a
    // shortened argument.
    for (const auto& argument : arguments)
        if (argument.size() > kMaxArgumentBytes || argument.find('\0') != std::string::npos)
            return fail(std::string(kArgumentsSentence));
    if (environment.size() > kMaxEnvironment) return fail(std::string(kEnvironmentSentence));
    for (const auto& [name, value] : environment)
        if (!valid_environment_name(name)) return fail(std::string(kEnvironmentSentence));
    return {};
}

std::optional<std::string> find_program_on_path(std::string_view program,
                                                std::optional<std::string_view> search_path) {
    if (program.empty()) return std::nullopt;
    // A slash anywhere means a path, as in a shell, so `search_path` and PATH play no part here.
    if (program.find('/') != std::string_view::npos) {
        std::string path(program);
        if (!executable_file(path)) return std::nullopt;
        return absolute(std::move(path));
    }

    std::string_view folders;
    if (search_path) {
        folders = *search_path;
    } else {
        const char* path = std::getenv("PATH");
        if (path == nullptr) return std::nullopt;
        folders = path;
    }
    // One badly encoded entry rules out the whole list, not just that entry.
    if (!utf8::is_valid(folders)) return std::nullopt;

    std::size_t start = 0;
    // For "/bin:/usr/bin" (13 bytes) the first entry ends at 4, the second runs from 5 to 13, and
    // start then becomes 14, which ends the loop. Start moves past the separator before the empty
    // check, so `continue` can't loop for ever.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos) end = folders.size();
        std::string_view folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty entry traditionally means the working folder; searching it would let whatever lies
        // in the folder the app was started from shadow a real program.
        if (folder.empty()) continue;
        std::string candidate(folder);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(program);
        // The first match wins. A folder or a non-executable file of that name is passed over and
        // the search goes on in the next entry.
        if (executable_file(candidate)) return absolute(std::move(candidate));
    }
    return std::nullopt;
}

}  // namespace velmoran::projects
