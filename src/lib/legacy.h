// legacy.h: taking over the data of the former product, Tarnik, at start-up. Both steps act only
// when the current data is absent and the former data is there, so they are harmless on every later
// start; a failure is logged and start-up goes on.
#pragma once
#include <filesystem>
#include <string_view>

namespace velmoran::lib {

inline constexpr std::string_view kLegacyAppIdentifier = VELMORAN_LEGACY_APP_ID;
inline constexpr std::string_view kLegacyDatabaseName = "tarnik.db";
inline constexpr std::string_view kDatabaseName = "velmoran.db";

// Renames the former product's data folder (same parent, named by its identifier) to `folder`, when
// `folder` is named exactly by the released identifier and does not exist yet.
void migrate_legacy_data_dir(const std::filesystem::path& folder);

// Renames "tarnik.db" with its "-wal" and "-shm" companions to "velmoran.db", "-wal" and "-shm" in
// `folder`, when there is no "velmoran.db". The three files move as a unit: when one rename fails the
// ones already made are undone, so a database never meets a log that is not its own. For the same
// reason "velmoran.db-wal" or "-shm" files lying there without their database are moved aside to a
// name ending in ".stray" first; when that fails nothing is moved.
void migrate_legacy_database(const std::filesystem::path& folder);

}  // namespace velmoran::lib
