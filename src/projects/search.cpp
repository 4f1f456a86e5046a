/*
 * Searches files below a start folder line by line with one RE2 pattern and collects the matching
 * lines. search_files compiles the pattern and walks the tree; each regular file that passes the
 * name and size tests goes through the same FileSearch, which adds to the shared result. A Step
 * from line() decides whether the next line, the next file or nothing more is read, and search()
 * passes that on to the walk as a bool.
 */
#include "projects/search.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "projects/files.h"
#include "projects/paths.h"

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

bool holds_upper_case(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i on and gives a negative c for malformed bytes, which are passed over.
        if (c >= 0 && u_isUUppercase(c)) return true;
    }
    return false;
}

// Reused for each file: search() resets the per-file fields, while the pattern and result are
// borrowed and must outlive it.
class FileSearch {
public:
    FileSearch(const RE2& pattern, ProjectSearchResult& result) : pattern_(pattern), result_(result) {}

    // False once the whole search is over.
    bool search(int fd, const std::string& relative) {
        relative_ = &relative;
        from_file_ = 0;
        line_number_ = 0;
        pending_.clear();
        char buffer[kSearchBuffer];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Another read error ends this file only; matches already found stay.
                return true;
            }
            if (n == 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                const std::size_t end = chunk.find('\n');
                // The line goes on in the next read, so its start is kept. With "ab\ncd", "ab" is
                // searched now and "cd" waits in pending_.
                if (end == std::string_view::npos) {
                    pending_.append(chunk);
                    break;
                }
                Step step;
                if (pending_.empty()) {
                    // A line whole within the buffer is searched in place, without a copy; line()
                    // copies what it keeps.
                    step = line(chunk.substr(0, end));
                } else {
                    pending_.append(chunk.substr(0, end));
                    step = line(pending_);
                    pending_.clear();
                }
                if (step != Step::Next) return step == Step::NextFile;
                chunk.remove_prefix(end + 1);
            }
        }
        // A last line without a newline is still searched; a file ending in a newline gets no
        // extra empty line.
        if (!pending_.empty()) {
            const Step step = line(pending_);
            if (step == Step::Stop) return false;
        }
        return true;
    }

private:
    enum class Step { Next, NextFile, Stop };

    Step line(std::string_view text) {
        ++line_number_;
        // Without this, a pattern ending in $ would miss lines that end in CRLF.
        if (text.ends_with('\r')) text.remove_suffix(1);
        // A NUL or invalid UTF-8 marks the file as not text: the rest is dropped, earlier matches
        // stay.
        if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text)) return Step::NextFile;
        if (!RE2::PartialMatch(text, pattern_)) return Step::Next;
        // Tested after a match is found, so exactly 200 matches don't set truncated here; the
        // 201st does.
        if (result_.matches.size() == kMaxMatches) {
            result_.truncated = true;
            return Step::Stop;
        }
        // Trimmed before the cut, so indentation uses up none of the 240 characters.
        result_.matches.push_back(
            SearchMatch{*relative_, line_number_,
                        std::string(utf8::first_characters(white_space::trim(text), kMaxMatchCharacters))});
        if (++from_file_ == kMaxMatchesPerFile) {
            result_.truncated = true;
            return Step::NextFile;
        }
        return Step::Next;
    }

    const RE2& pattern_;
    ProjectSearchResult& result_;
    // Borrowed from the caller of search(), so valid only during that call.
    const std::string* relative_ = nullptr;
    std::size_t from_file_ = 0;
    std::uint64_t line_number_ = 0;
    std::string pending_;  // the start of a line longer than what one read brought
};

}  // namespace

bool search_filter(const WalkEntry& entry) {
    // Depth 0 is the start itself, so a skipped folder can still be searched when it is named as
    // the start.
    if (entry.depth == 0 || entry.kind != EntryKind::Dir) return true;
    return !is_skipped_folder(entry.path.filename().native());
}

Result<ProjectSearchResult> search_files(const fs::path& project, const fs::path& start,
                                         std::string_view query, bool regex) {
    const std::string_view trimmed = white_space::trim(query);
    if (trimmed.empty()) return fail("Give something to search for.");
    RE2::Options options(RE2::DefaultOptions);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_max_mem(kMaxPatternMemory);
    options.set_log_errors(false);
    options.set_case_sensitive(holds_upper_case(trimmed));
    // Quoting makes a plain query literal: a.b becomes a\.b and no longer matches axb.
    const std::string source = regex ? std::string(trimmed) : RE2::QuoteMeta(trimmed);
    const RE2 pattern(source, options);
    if (!pattern.ok()) return fail("That isn't a valid regular expression: " + pattern.error());

    ProjectSearchResult result;
    FileSearch searcher(pattern, result);
    WalkOptions walk_options;
    walk_options.ignore_top = ignore_top(project);
    walk_options.filter = search_filter;
    walk(start, walk_options, [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return true;  // folders, links, FIFOs and sockets
        if (entry.size > kReadLimit) return true;
        if (is_secret_file(utf8::lossy(entry.path.filename().native()))) return true;
        // O_NONBLOCK keeps open from hanging if a FIFO has replaced the file since the walk saw
        // it; fstat then checks type and size of what was really opened.
        UniqueFd fd(::open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) return true;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kReadLimit)
            return true;
        return searcher.search(fd.get(), relative_text(project, entry.path));
    });
    return result;
}

}  // namespace velmoran::projects
