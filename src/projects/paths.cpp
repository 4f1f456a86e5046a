/*
 * Turns path text relative to a project folder into a real path on disk, and refuses text or links
 * that lead out of that folder. check_read_path runs the whole chain: split_relative_path judges
 * the text alone, canonical_path then follows links on disk, and is_within compares the outcome
 * with the project. That comparison is by name only, so the project path passed in must already be
 * canonical. relative_text goes the other way, from a path back to text for display.
 */
#include "projects/paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/os_error.h"
#include "base/utf8.h"
#include "base/white_space.h"

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

// The colon is missing here because split_relative_path refuses it for the whole text before it
// looks at pieces.
constexpr std::string_view kForbiddenCharacters = "<>\"|?*";

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Only the part before the first dot counts, in any ASCII case: "nul.tar.gz" gives "NUL" and
// "com1.txt" gives "COM1", both device names, while "COM10" has five characters and passes.
bool is_device_name(std::string_view piece) {
    const std::string stem = upper_ascii(piece.substr(0, piece.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F are C2 80 to C2 9F in UTF-8).
bool holds_control_or_forbidden(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // Where plain char is signed, bytes from 0x80 up would be negative and count as below
        // 0x20, which would refuse every non-ASCII name.
        const auto byte = static_cast<unsigned char>(piece[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < piece.size()) {
            const auto next = static_cast<unsigned char>(piece[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
        if (kForbiddenCharacters.find(piece[i]) != std::string_view::npos) return true;
    }
    return false;
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

// The name components of a path: no root, "." or "..", no empty name from a trailing separator.
std::vector<std::string> names_of(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "/" || text == "." || text == "..") continue;
        names.push_back(text);
    }
    return names;
}

// Every component, the root included, for the inside test.
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path)
        if (!part.native().empty()) parts.push_back(part.native());
    return parts;
}

bool is_git_name(std::string_view name) {
    return name.size() == 4 && upper_ascii(name) == ".GIT";
}

}  // namespace

// Empty text, "." and "./" give an empty list, which stands for the project folder itself. "
// src\.//main.ts " gives "src" and "main.ts".
Result<std::vector<std::string>> split_relative_path(std::string_view text) {
    std::string path(white_space::trim(text));
    for (char& c : path)
        if (c == '\\') c = '/';
    // Tested after the backslashes are turned, so "\x" counts as absolute too; the colon catches
    // "C:/x".
    if (path.starts_with('/') || path.find(':') != std::string::npos)
        return fail(
            "\"{}\" isn't inside the project: give a path relative to the project folder, like "
            "\"src/main.ts\".",
            path);
    std::vector<std::string> segments;
    std::size_t start = 0;
    // For "a/b" (size 3) start goes 0, 2, 4: the last piece ends at the size, and start then
    // passes it, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view piece = std::string_view(path).substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return fail("Paths stay inside the project: \"..\" isn't allowed.");
        if (is_device_name(piece) || piece.ends_with(' ') || piece.ends_with('.') ||
            holds_control_or_forbidden(piece))
            return fail("\"{}\" isn't a usable file name.", piece);
        segments.emplace_back(piece);
    }
    return segments;
}

Result<fs::path> canonical_path(const fs::path& path) {
    // With a null buffer realpath allocates the result itself, so it must be released with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(os_error_text(errno));
    return fs::path(resolved.get());
}

Result<fs::path> check_read_path(const fs::path& project, std::string_view text) {
    const auto segments = TRY(split_relative_path(text));
    // An empty list has no front, so the size is tested first.
    if (!segments.empty() && is_git_name(segments.front()))
        return fail("Git's own files (.git) aren't read.");
    fs::path joined = project;
    for (const auto& s : segments)
        joined /= s;
    const std::string shown = join_segments(segments);
    auto resolved = canonical_path(joined);
    if (!resolved) return fail("\"{}\" doesn't exist in the project.", shown);
    // Needed after the text checks, since a link with a harmless name can point anywhere.
    if (!is_within(project, *resolved)) return fail("\"{}\" leads outside the project folder.", shown);
    // A link inside the project may still lead into Git's own folder ("h" -> ".git").
    const auto below = names_of(resolved->lexically_relative(project));
    // For the project folder itself the relative path is ".", which names_of drops, so the list
    // can be empty here.
    if (!below.empty() && is_git_name(below.front())) return fail("Git's own files (.git) aren't read.");
    return std::move(*resolved);
}

// Comparing whole components keeps "/home/app2" out of "/home/app", which a string prefix test
// would let in. A path is within itself.
bool is_within(const fs::path& outer, const fs::path& inner) {
    const auto o = components_of(outer);
    const auto i = components_of(inner);
    if (i.size() < o.size()) return false;
    for (std::size_t k = 0; k < o.size(); ++k)
        if (o[k] != i[k]) return false;
    return true;
}

std::string relative_text(const fs::path& project, const fs::path& path) {
    const auto p = components_of(project);
    const auto all = components_of(path);
    bool below = all.size() >= p.size();
    for (std::size_t k = 0; below && k < p.size(); ++k)
        below = p[k] == all[k];
    std::string out;
    // A path outside the project keeps all its names but loses the root: "/etc/hosts" gives
    // "etc/hosts". The project itself gives an empty text.
    for (std::size_t k = below ? p.size() : 0; k < all.size(); ++k) {
        const std::string& name = all[k];
        if (name == "/" || name == "." || name == "..") continue;
        if (!out.empty()) out += '/';
        utf8::append_lossy(out, name);
    }
    return out;
}

}  // namespace velmoran::projects
