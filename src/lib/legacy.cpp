#include "lib/legacy.h"

#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "lib/setup.h"
#include "log/log.h"

namespace velmoran::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmoran_lib";
constexpr std::string_view kCompanions[] = {"", "-wal", "-shm"};

// Any error reading the metadata counts as absence.
bool present(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Renames and gives the system's error text, or nothing on success.
std::optional<std::string> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    return os_error_text(errno);
}

fs::path with_suffix(const fs::path& folder, std::string_view name, std::string_view suffix) {
    return folder / (std::string(name) + std::string(suffix));
}

// A write-ahead log or shared-memory file with no database of its own must not be picked up by the
// database that is about to take its name: SQLite would replay it into the wrong file.
bool move_strays_aside(const fs::path& folder) {
    for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
        fs::path stray = with_suffix(folder, kDatabaseName, suffix);
        if (!present(stray)) continue;
        fs::path aside = fs::path(stray.string() + ".stray");
        for (unsigned n = 2; present(aside); ++n)
            aside = fs::path(fmt::format("{}.{}.stray", stray.string(), n));
        if (auto error = rename_path(stray, aside)) {
            log::warn(kTarget, "could not rename {}: {}", stray.string(), *error);
            return false;
        }
    }
    return true;
}

}  // namespace

void migrate_legacy_data_dir(const fs::path& folder) {
    fs::path name = folder.filename();
    if (name.empty() || name.native() != kBuiltinAppIdentifier) return;
    if (present(folder)) return;
    fs::path former = folder.parent_path() / std::string(kLegacyAppIdentifier);
    if (!present(former)) return;
    if (auto error = rename_path(former, folder))
        log::warn(kTarget, "could not move {} to {}: {}", former.string(), folder.string(), *error);
}

void migrate_legacy_database(const fs::path& folder) {
    if (present(folder / std::string(kDatabaseName))) return;
    if (!present(folder / std::string(kLegacyDatabaseName))) return;
    if (!move_strays_aside(folder)) return;

    // The companions first and the database last: until the database has moved, a failure leaves the
    // former name complete, and the moves made so far are undone.
    std::vector<std::pair<fs::path, fs::path>> moved;
    for (auto it = std::rbegin(kCompanions); it != std::rend(kCompanions); ++it) {
        fs::path source = with_suffix(folder, kLegacyDatabaseName, *it);
        if (!present(source)) continue;
        fs::path target = with_suffix(folder, kDatabaseName, *it);
        if (auto error = rename_path(source, target)) {
            log::warn(kTarget, "could not rename {}: {}", source.string(), *error);
            for (auto back = moved.rbegin(); back != moved.rend(); ++back)
                (void)rename_path(back->second, back->first);
            return;
        }
        moved.emplace_back(source, target);
    }
}

}  // namespace velmoran::lib
