// registry.h: the register of project folders: turning a project id into its folder, the folders that
// may never become projects, and the checks of the commands that open, create and change projects.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "store/store.h"

namespace velmoran::projects {

inline constexpr std::size_t kMaxFolderNameBytes = 100;
inline constexpr std::size_t kMaxInstructionCharacters = 20000;
inline constexpr std::size_t kMaxChecks = 10;
inline constexpr std::size_t kMaxCheckBytes = 300;

// The project's folder in canonical form, or the sentence that explains why there is none.
Result<std::filesystem::path> load_project(store::Db& db, std::string_view id);
// The same on the blocking pool.
boost::asio::awaitable<Result<std::filesystem::path>> load_project_task(framework::Runtime& runtime, store::Db& db,
                                                                        std::string id);

// Why `folder` (canonical) may not become a project ("a whole drive", "your whole home folder", "a
// system folder", "the app's own data folder"), or nothing. `data_dir` may be empty (unknown).
std::optional<std::string> refused_folder_reason(const std::filesystem::path& folder,
                                                 const std::filesystem::path& data_dir);

// Registers a chosen folder (links resolved) and answers its row.
Result<store::Project> open_folder(store::Db& db, const std::filesystem::path& folder,
                                   const std::filesystem::path& data_dir);

// The trimmed name of a new project folder, or the sentence that refuses it.
Result<std::string> check_folder_name(std::string_view name);

// Makes the folder `name` (checked) in `location` and answers its path; nothing else is created.
Result<std::filesystem::path> create_project_folder(const std::filesystem::path& location,
                                                    std::string_view name,
                                                    const std::filesystem::path& data_dir);

// The changes a project update writes, checked; nothing is written when they are refused.
Result<store::ProjectChanges> checked_changes(std::optional<std::string> name,
                                              std::optional<std::string> instructions,
                                              std::optional<std::vector<std::string>> checks,
                                              std::optional<bool> verify);

// "The folder couldn't be created: {error}".
std::string folder_error(std::string_view error);

}  // namespace velmoran::projects
