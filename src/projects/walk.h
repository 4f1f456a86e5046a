// walk.h: the directory walk of the project commands: depth first, each folder's entries in byte
// order of their names, links never followed, ignore files honoured, an entry filter asked before an
// entry is met or entered. Unreadable folders and vanished entries are passed over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "projects/ignore.h"

namespace velmoran::projects {

enum class EntryKind { File, Dir, Link, Other };

struct WalkEntry {
    std::filesystem::path path;
    std::size_t depth = 0;  // 0 for the start
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;  // the entry's own size (a link's, not its target's)
};

struct WalkOptions {
    // The first folder whose ignore files are read (see ignore_top); the start lies within it.
    std::filesystem::path ignore_top;
    IgnoreKinds kinds;
    std::optional<std::size_t> max_depth;  // 0: the start alone
    // Keeps or drops an entry; a dropped folder is not entered. Empty: keep all.
    std::function<bool(const WalkEntry&)> filter;
};

// Calls `visit` for the start and every entry kept below it, in walk order, until it answers false.
// The start itself is never judged by the ignore rules.
void walk(const std::filesystem::path& start, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit);

// Byte order of the names' UTF-8 forms, a prefix first: "Zeta" before "alpha".
bool compare_file_names(std::string_view a, std::string_view b);

}  // namespace velmoran::projects
