// search.h: the lines of a project's text files that hold a word, a phrase or a regular expression.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "projects/walk.h"

namespace velmoran::projects {

inline constexpr std::size_t kMaxMatches = 200;
inline constexpr std::size_t kMaxMatchesPerFile = 20;
inline constexpr std::size_t kMaxMatchCharacters = 240;
// Bounds the compiled pattern, so that a pasted page of text can't take the memory of a big regex.
inline constexpr std::int64_t kMaxPatternMemory = 1 << 20;
inline constexpr std::size_t kSearchBuffer = 8192;

struct SearchMatch {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

struct ProjectSearchResult {
    std::vector<SearchMatch> matches;
    bool truncated = false;
};

// Whether the search walk keeps an entry: it never enters a skipped folder below its start.
bool search_filter(const WalkEntry& entry);

// Searches `start` (a resolved file or folder of `project`). Case is ignored unless the query holds an
// upper-case letter.
Result<ProjectSearchResult> search_files(const std::filesystem::path& project,
                                         const std::filesystem::path& start, std::string_view query,
                                         bool regex);

}  // namespace velmoran::projects
