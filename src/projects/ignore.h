// ignore.h: git's ignore rules: one file's patterns, and the stack of ignore files that judges a path
// below a folder.
//
// Patterns follow git's syntax, case-sensitive: "*", "?", bracket sets, the "**" forms, anchoring by a
// leading or inner "/", a trailing "/" for folders only, "!" to re-include, "\" escapes, trailing
// spaces dropped unless escaped, "#" comments. A folder's ".ignore" outranks its ".gitignore", which
// outranks the repository's "info/exclude"; a deeper folder's files outrank those above it. Nothing
// below an ignored folder can be re-included, since the folder is never entered.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::projects {

// Whether `pattern` matches `text` as git's wildmatch does with its path-name flag: "*" and "?" stop
// at "/", "**" between slashes crosses them.
bool wildmatch(std::string_view pattern, std::string_view text);

enum class Verdict { None, Ignored, Included };

// The patterns of one ignore file.
class IgnoreFile {
public:
    static IgnoreFile parse(std::string_view text);
    // The last pattern that matches `path` (relative to the file's folder, "/"-joined), if any.
    Verdict match(std::string_view path, bool is_dir) const;
    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern {
        std::string glob;
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;  // matched against the whole relative path, not the name alone
    };
    std::vector<Pattern> patterns_;
};

// Which ignore files a folder contributes.
struct IgnoreKinds {
    bool ignore_files = true;  // ".gitignore" and ".ignore"
    bool git_exclude = true;   // ".git/info/exclude" of a folder holding a ".git" folder
};

// The ignore files of a chain of folders, from a top folder down to the folder being walked.
class IgnoreStack {
public:
    // Reads the files of `top` and of every folder from it down to `start` (which lies within it).
    IgnoreStack(const std::filesystem::path& top, const std::filesystem::path& start, IgnoreKinds kinds);

    // Reads the files of `folder`, a child of the deepest folder held.
    void push(const std::filesystem::path& folder);
    void pop();

    // The verdict for an entry of the deepest folder held.
    bool ignored(std::string_view name, bool is_dir) const;

    // Judges a lone path below the top folder ("/"-joined): a path under an ignored folder is ignored.
    bool path_ignored(std::string_view relative, bool is_dir);

private:
    struct Level {
        std::size_t prefix = 0;  // length of this folder's path relative to the top, with its "/"
        IgnoreFile exclude, gitignore, ignore;
    };
    Verdict judge(std::string_view relative, bool is_dir) const;
    void push_files_of_current();

    IgnoreKinds kinds_;
    std::string relative_;  // the deepest folder held, relative to the top, each name followed by "/"
    std::filesystem::path folder_;
    std::vector<Level> levels_;
};

// The folder whose ignore files are the first read for a walk inside `project`: the root of the git
// work tree holding it (the nearest folder above with a ".git"), or the project itself.
std::filesystem::path ignore_top(const std::filesystem::path& project);

// Reads a small regular file without blocking on a FIFO or a device; nothing when it can't be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmoran::projects
