/*
 * Turns project ids, chosen folders and new names into canonical folders or refusal sentences, and
 * checks the values of a project update. Paths are resolved with canonical_path before they are
 * judged, because is_within compares components of resolved paths. Opening and creating both pass
 * refused_folder_reason; opening then writes a row to the store, while creating makes the
 * directory and adds no row.
 */
#include "projects/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "projects/paths.h"

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

// Folders of the system that no project may be or lie in. Linux has no variables for them as Windows
// has, so its own system folders stand in; entries absent here drop out when they don't resolve.
constexpr std::string_view kProtectedFolders[] = {"/System", "/Library", "/Applications", "/usr", "/bin",
                                                  "/sbin",   "/etc",     "/private",      "/var", "/boot",
                                                  "/dev",    "/proc",    "/run",          "/sys"};

// The value is resolved because it is compared with a canonical folder: a HOME that is a link
// would not match its target otherwise.
std::optional<fs::path> resolved_env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    auto resolved = canonical_path(value);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

// Each lies within the other only when all components are equal, so both paths must be canonical.
bool same_folder(const fs::path& a, const fs::path& b) {
    return is_within(a, b) && is_within(b, a);
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts code points of valid UTF-8 by leaving out continuation bytes (10xxxxxx). For bytes C3 A9,
// C3 & C0 is C0 and counts, A9 & C0 is 80 and doesn't: one character.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

std::string folder_error(std::string_view error) {
    return "The folder couldn't be created: " + std::string(error);
}

Result<fs::path> load_project(store::Db& db, std::string_view id) {
    auto project = store::get_project(db, id);
    if (!project) return fail("This project isn't in the list any more.");
    // Resolved anew on each call, as the folder may have moved, or a file taken its place, since
    // it was registered.
    auto folder = canonical_path(project->path);
    if (!folder)
        return fail(
            "The folder {} is gone: it was moved or deleted. Remove the project and open the folder again.",
            project->path);
    if (!is_folder(*folder)) return fail("{} isn't a folder any more.", project->path);
    return std::move(*folder);
}

std::optional<std::string> refused_folder_reason(const fs::path& folder, const fs::path& data_dir) {
    if (folder == folder.root_path() || !folder.has_relative_path()) return "a whole drive";
    for (const char* variable : {"USERPROFILE", "HOME"})
        if (auto home = resolved_env_folder(variable); home && same_folder(*home, folder))
            return "your whole home folder";
    for (std::string_view fixed : kProtectedFolders) {
        // A system folder may itself be a link: where /bin points to /usr/bin, a canonical folder
        // can only match the resolved form.
        auto resolved = canonical_path(fs::path(fixed));
        if (resolved && is_within(*resolved, folder)) return "a system folder";
    }
    if (!data_dir.empty()) {
        // Tested both ways: with data in /srv/app/data, both /srv/app/data/x and /srv/app are
        // refused. A data_dir that doesn't resolve skips the test.
        if (auto data = canonical_path(data_dir);
            data && (is_within(*data, folder) || is_within(folder, *data)))
            return "the app's own data folder";
    }
    return std::nullopt;
}

Result<store::Project> open_folder(store::Db& db, const fs::path& folder, const fs::path& data_dir) {
    auto canonical = canonical_path(folder);
    if (!canonical) return fail("That folder can't be opened.");
    if (!is_folder(*canonical)) return fail("Choose a folder, not a file.");
    // Judged in canonical form, so a link is refused for what it points to, not for where it lies.
    if (auto reason = refused_folder_reason(*canonical, data_dir))
        return fail("A project can't be {}. Choose or create a folder for the project inside it.", *reason);
    std::string name = utf8::lossy(canonical->filename().native());
    if (name.empty()) name = "Project";
    return store::upsert_project(db, *canonical, name);
}

Result<std::string> check_folder_name(std::string_view name) {
    const std::string trimmed(white_space::trim(name));
    const auto segments = TRY(split_relative_path(trimmed));
    // The limit counts bytes, so it allows 50 letters of two bytes each. The dot test keeps out
    // hidden folders.
    if (segments.size() != 1 || trimmed.size() > kMaxFolderNameBytes || trimmed.starts_with('.'))
        return fail("Give the project a folder name, like \"my-app\" (no slashes).");
    return trimmed;
}

Result<fs::path> create_project_folder(const fs::path& location, std::string_view name,
                                       const fs::path& data_dir) {
    const std::string checked = TRY(check_folder_name(name));
    // "my-app/" passes the name check as one segment; the folder is the segment itself.
    const std::string segment = TRY(split_relative_path(checked)).front();
    auto canonical = canonical_path(location);
    if (!canonical) return fail("That location can't be opened.");
    const fs::path folder = *canonical / segment;
    // The new folder is judged, not its location: my-app directly in the home folder passes,
    // though the home folder itself would be refused.
    if (auto reason = refused_folder_reason(folder, data_dir))
        return fail("A project can't be in {}. Choose another location.", *reason);
    struct stat st {};
    // Only ENOENT lets the creation go on. stat follows links, so a dangling link gets past here
    // and mkdir refuses it with EEXIST.
    if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT)
        return fail("{} already exists. Open it with \"Open folder\", or choose another name.",
                    strip_verbatim_prefix(folder));
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(folder_error(os_error_text(errno)));
    return folder;
}

Result<store::ProjectChanges> checked_changes(std::optional<std::string> name,
                                              std::optional<std::string> instructions,
                                              std::optional<std::vector<std::string>> checks,
                                              std::optional<bool> verify) {
    store::ProjectChanges changes;
    if (name) {
        const std::string_view trimmed = white_space::trim(*name);
        // A blank name leaves the field unset, as if none had been given.
        if (!trimmed.empty()) changes.name = std::string(trimmed);
    }
    if (instructions) {
        if (count_characters(*instructions) > kMaxInstructionCharacters)
            return fail("Instructions are limited to 20,000 characters.");
        changes.instructions = std::move(*instructions);
    }
    if (checks) {
        std::vector<std::string> kept;
        // Blank entries go before the count: 12 entries with 3 blank ones leave 9 and pass. An
        // empty list is still set, unlike no list.
        for (const auto& check : *checks) {
            const std::string_view trimmed = white_space::trim(check);
            if (!trimmed.empty()) kept.emplace_back(trimmed);
        }
        bool too_long = false;
        for (const auto& c : kept)
            too_long = too_long || c.size() > kMaxCheckBytes;
        if (kept.size() > kMaxChecks || too_long)
            return fail("A project has at most 10 checks, each a single command line.");
        changes.checks = std::move(kept);
    }
    changes.verify = verify;
    return changes;
}

// Made outside any coroutine, so that no coroutine frame holds a copy of the lambda.
boost::asio::awaitable<Result<std::filesystem::path>> load_project_task(framework::Runtime& runtime, store::Db& db,
                                                                        std::string id) {
    // The lambda owns the id but holds only the address of db, so db must outlive the task.
    return runtime.blocking([db = &db, id = std::move(id)] { return load_project(*db, id); });
}

}  // namespace velmoran::projects
