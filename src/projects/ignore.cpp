/*
 * Turns ignore files into ordered pattern lists and judges paths against them. IgnoreFile::parse
 * cuts a file into patterns, and match tries them from the last one back through wildmatch, a
 * backtracking matcher. IgnoreStack keeps one level per folder from the top down; judge asks the
 * deepest level first and hands each one the path relative to that level's own folder. The stack's
 * folder_, relative_ and levels_ describe the same chain of folders, so push and pop must change
 * all three together.
 */
#include "projects/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/unique_fd.h"

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

// Larger ignore files are not read: no real one comes near it, and a stray log named ".ignore" must not
// fill memory.
constexpr std::size_t kMaxIgnoreFileBytes = 1 << 20;

// NoMatch lets a surrounding "*" try its next start in the text. The abort verdicts end those
// tries, except that a "**" which crosses slashes carries on after AbortToStarStar.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// Reads pattern and text past their ends as a zero byte, as the matcher's C form does; file names hold
// no zero byte.
struct Cursor {
    std::string_view s;
    // The cast keeps bytes above 0x7F positive, as the character class functions need, and makes
    // ranges compare by byte value.
    unsigned char at(std::size_t i) const { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
};

// Ask known_class first: a name outside this list falls through to the hex digit test.
bool in_class(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    return std::isxdigit(c);
}

bool known_class(std::string_view name) {
    for (std::string_view known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print",
                                   "punct", "space", "upper", "xdigit"})
        if (name == known) return true;
    return false;
}

bool glob_special(unsigned char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// The matcher gives up early (the abort verdicts) where no later start of a "*" can succeed, which
// keeps patterns like "*a*a*a*b" linear in practice.
Wild dowild(const Cursor& pat, std::size_t p, const Cursor& txt, std::size_t t) {
    // Each turn sets one pattern element against one text byte, and the loop's step moves past
    // both. A case that continues must therefore leave p on the last byte of its element, such as
    // the "]" of a set.
    for (; pat.at(p) != 0; ++t, ++p) {
        unsigned char p_ch = pat.at(p);
        const unsigned char t_ch = txt.at(t);
        // Only "*" can match nothing, so any other element fails at the end of the text. A later
        // start would leave even less text, hence the abort.
        if (t_ch == 0 && p_ch != '*') return Wild::AbortAll;
        switch (p_ch) {
            case '\\':
                p_ch = pat.at(++p);
                if (p_ch == 0) return Wild::NoMatch;  // a trailing backslash never matches
                if (t_ch != p_ch) return Wild::NoMatch;
                continue;
            default:
                if (t_ch != p_ch) return Wild::NoMatch;
                continue;
            case '?':
                if (t_ch == '/') return Wild::NoMatch;
                continue;
            case '*': {
                bool match_slash = false;
                if (pat.at(++p) == '*') {
                    const bool after_slash = p < 2 || pat.at(p - 2) == '/';
                    while (pat.at(++p) == '*') {
                    }
                    const unsigned char next = pat.at(p);
                    // The stars cross slashes only when they fill a whole path part. In "a**b"
                    // they act as a single "*".
                    if (after_slash && (next == 0 || next == '/' || (next == '\\' && pat.at(p + 1) == '/'))) {
                        if (next == '/' && dowild(pat, p + 1, txt, t) == Wild::Match) return Wild::Match;
                        match_slash = true;
                    }
                }
                if (pat.at(p) == 0) {
                    if (!match_slash && txt.s.find('/', t) != std::string_view::npos) return Wild::NoMatch;
                    return Wild::Match;
                }
                if (!match_slash && pat.at(p) == '/') {
                    // A "*" followed by "/" can only reach the next slash, so there is one place
                    // to go on from and no need to try several.
                    const std::size_t slash = txt.s.find('/', t);
                    if (slash == std::string_view::npos) return Wild::NoMatch;
                    t = slash;  // the loop's step moves both past the slash
                    continue;
                }
                unsigned char tc = txt.at(t);
                while (true) {
                    if (tc == 0) break;
                    // A plain byte after the star lets the scan jump to where that byte occurs
                    // next, saving a recursion per byte: for "*.o" on "main.o" the first recursion
                    // starts at index 4.
                    if (!glob_special(pat.at(p))) {
                        const unsigned char want = pat.at(p);
                        while ((tc = txt.at(t)) != 0 && (match_slash || tc != '/')) {
                            if (tc == want) break;
                            ++t;
                        }
                        if (tc != want) return match_slash ? Wild::AbortToStarStar : Wild::AbortAll;
                    }
                    const Wild matched = dowild(pat, p, txt, t);
                    if (matched != Wild::NoMatch) {
                        if (!match_slash || matched != Wild::AbortToStarStar) return matched;
                    } else if (!match_slash && tc == '/') {
                        return Wild::AbortToStarStar;
                    }
                    tc = txt.at(++t);
                }
                return Wild::AbortAll;
            }
            case '[': {
                p_ch = pat.at(++p);
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) p_ch = pat.at(++p);
                unsigned char prev_ch = 0;
                bool matched = false;
                // The test for "]" comes after the body, so a "]" that opens the set is an
                // ordinary member: "[]a]" holds "]" and "a".
                do {
                    if (p_ch == 0) return Wild::AbortAll;
                    if (p_ch == '\\') {
                        p_ch = pat.at(++p);
                        if (p_ch == 0) return Wild::AbortAll;
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch && pat.at(p + 1) && pat.at(p + 1) != ']') {
                        p_ch = pat.at(++p);
                        if (p_ch == '\\') {
                            p_ch = pat.at(++p);
                            if (p_ch == 0) return Wild::AbortAll;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                        // Clearing p_ch leaves no start for another range, so a "-" straight after
                        // a range is literal: "[a-c-e]" holds a to c, "-" and "e".
                        p_ch = 0;
                    } else if (p_ch == '[' && pat.at(p + 1) == ':') {
                        const std::size_t s = p += 2;
                        while ((p_ch = pat.at(p)) != 0 && p_ch != ']')
                            ++p;
                        if (p_ch == 0) return Wild::AbortAll;
                        // The first test keeps the opening ":" from serving as the closing one
                        // too. In "[[:]" the scan stops at once with p equal to s, and the set is
                        // read as "[" and ":".
                        if (p < s + 1 || pat.at(p - 1) != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                            prev_ch = p_ch;
                            p_ch = pat.at(++p);
                            if (p_ch == ']') break;
                            continue;
                        }
                        // The name lies between the two colons. For "[[:digit:]]" s is 3 and p is
                        // 9, which gives five bytes, "digit".
                        const std::string_view name = pat.s.substr(s, p - 1 - s);
                        if (!known_class(name)) return Wild::AbortAll;
                        if (in_class(name, t_ch)) matched = true;
                        p_ch = 0;
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                    prev_ch = p_ch;
                    p_ch = pat.at(++p);
                } while (p_ch != ']');
                // A set never matches a slash, not even a negated one such as "[!a]".
                if (matched == negated || t_ch == '/') return Wild::NoMatch;
                continue;
            }
        }
    }
    return txt.at(t) != 0 ? Wild::NoMatch : Wild::Match;
}

// Trailing spaces go unless a backslash escapes them; a trailing lone backslash keeps them all.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else if (line[i] == '\\') {
            if (++i == line.size()) return line;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

// lstat looks at the entry itself, so a dangling link exists too.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that can't be read, or is too large, counts as one without patterns.
IgnoreFile read_ignore_file(const fs::path& path) {
    auto text = read_small_file(path, kMaxIgnoreFileBytes);
    return text ? IgnoreFile::parse(*text) : IgnoreFile{};
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    return dowild(Cursor{pattern}, 0, Cursor{text}, 0) == Wild::Match;
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
    IgnoreFile file;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A "\r" goes only as part of a line ending; on a last line without "\n" it stays in the
        // pattern.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_spaces(line);
        Pattern pattern;
        if (line.starts_with('!')) {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        // Drops what has no pattern left, such as a line of spaces, a lone "!" or a lone "/".
        if (line.empty()) continue;
        // Asked after the trailing slash is gone and before the leading one goes: "build/" matches
        // by name at any depth, while "/build" and "src/build" match the whole path.
        pattern.anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        pattern.glob = std::string(line);
        file.patterns_.push_back(std::move(pattern));
    }
    return file;
}

Verdict IgnoreFile::match(std::string_view path, bool is_dir) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Backwards, since a later pattern overrides an earlier one: with "*.log" then "!keep.log",
    // "keep.log" is Included.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (wildmatch(it->glob, it->anchored ? path : name))
            return it->negated ? Verdict::Included : Verdict::Ignored;
    }
    return Verdict::None;
}

IgnoreStack::IgnoreStack(const fs::path& top, const fs::path& start, IgnoreKinds kinds)
    : kinds_(kinds), folder_(top) {
    levels_.emplace_back();
    push_files_of_current();
    const fs::path below = start.lexically_relative(top);
    for (const auto& part : below) {
        const std::string& name = part.native();
        // When start equals top the relative path is ".", which must not become a level.
        if (name.empty() || name == ".") continue;
        push(folder_ / name);
    }
}

void IgnoreStack::push_files_of_current() {
    Level& level = levels_.back();
    if (kinds_.ignore_files) {
        level.gitignore = read_ignore_file(folder_ / ".gitignore");
        level.ignore = read_ignore_file(folder_ / ".ignore");
    }
    // A ".git" that is a file or a link contributes no exclude patterns.
    if (kinds_.git_exclude && is_real_dir(folder_ / ".git"))
        level.exclude = read_ignore_file(folder_ / ".git" / "info" / "exclude");
}

void IgnoreStack::push(const fs::path& folder) {
    relative_ += folder.filename().native();
    relative_ += '/';
    folder_ = folder;
    Level level;
    // Taken after the name and its "/" are added, so cutting prefix bytes off a path leaves it
    // relative to this folder.
    level.prefix = relative_.size();
    levels_.push_back(std::move(level));
    push_files_of_current();
}

void IgnoreStack::pop() {
    // The top level stays, as judge and push_files_of_current count on at least one.
    if (levels_.size() <= 1) return;
    levels_.pop_back();
    relative_.resize(levels_.back().prefix);
    folder_ = folder_.parent_path();
}

Verdict IgnoreStack::judge(std::string_view relative, bool is_dir) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        // For "src/lib/a.o" the prefixes 0, 4 and 8 give "src/lib/a.o", "lib/a.o" and "a.o". The
        // path must start with relative_, as ignored builds it, or substr could throw.
        const std::string_view own = relative.substr(it->prefix);
        for (const IgnoreFile* file : {&it->ignore, &it->gitignore, &it->exclude}) {
            if (file->empty()) continue;
            const Verdict v = file->match(own, is_dir);
            if (v != Verdict::None) return v;
        }
    }
    return Verdict::None;
}

bool IgnoreStack::ignored(std::string_view name, bool is_dir) const {
    return judge(relative_ + std::string(name), is_dir) == Verdict::Ignored;
}

// Walks down the path as a folder walk would, pushing each parent that isn't ignored so its own
// files count for the next name. The levels added are popped before returning, so the stack ends
// as it began.
bool IgnoreStack::path_ignored(std::string_view relative, bool is_dir) {
    const std::size_t depth = levels_.size();
    bool result = false;
    while (true) {
        const std::size_t slash = relative.find('/');
        if (slash == std::string_view::npos) {
            result = !relative.empty() && ignored(relative, is_dir);
            break;
        }
        const std::string_view name = relative.substr(0, slash);
        relative.remove_prefix(slash + 1);
        if (name.empty()) continue;
        if (ignored(name, true)) {
            result = true;
            break;
        }
        push(folder_ / std::string(name));
    }
    while (levels_.size() > depth)
        pop();
    return result;
}

fs::path ignore_top(const fs::path& project) {
    for (fs::path at = project;; at = at.parent_path()) {
        // Any kind of ".git" entry marks the root, including the file that linked work trees have.
        if (exists_no_follow(at / ".git")) return at;
        if (at == at.parent_path()) break;
    }
    return project;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer. The type is then asked of the
    // open descriptor, so it describes the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    std::string out;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after fstat.
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

}  // namespace velmoran::projects
