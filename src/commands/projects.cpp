/*
 * Carries out the project commands: picking or creating a project folder, then reading, searching,
 * changing and undoing files in it. Most commands with a project id go through `in_project`, which
 * looks up the folder in the database as background work and passes it to the command's lambda; a
 * failed lookup ends the call before any file is touched. The lambdas own their strings but hold
 * database and clock by pointer, so both have to outlive the work. `project_apply` and
 * `project_undo` meet in the checkpoint folder, which both derive from the data folder and the
 * project id.
 */
#include "commands/projects.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "commands/dialogs.h"
#include "projects/checkpoints.h"
#include "projects/guide.h"
#include "projects/paths.h"
#include "projects/registry.h"
#include "base/white_space.h"

namespace velmoran::commands::projects {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vp = velmoran::projects;

namespace {

// Only a local absolute path counts as a choice; anything else is treated like a closed dialog.
std::optional<fs::path> local_choice(std::optional<fs::path> choice) {
    // On a POSIX system `/srv/demo` is kept and `demo/src` becomes an empty choice.
    if (!choice || !choice->is_absolute()) return std::nullopt;
    return choice;
}

// The lambdas are made here, outside any coroutine, so that no coroutine frame holds a copy of them.
asio::awaitable<Result<Project>> open_in_background(framework::App& app, Db& db, fs::path folder) {
    // The database is captured as a pointer, since a plain capture would try to copy it; folder
    // and data path are owned by the lambda, because this function's own variables are gone by the
    // time the work runs.
    return app.runtime().blocking([db = &db, folder = std::move(folder), data = app.paths().data_dir] {
        return vp::open_folder(*db, folder, data);
    });
}

asio::awaitable<Result<fs::path>> create_in_background(framework::App& app, fs::path location,
                                                       std::string name) {
    return app.runtime().blocking(
        [location = std::move(location), name = std::move(name), data = app.paths().data_dir] {
            return vp::create_project_folder(location, name, data);
        });
}

// Runs `work` on the project's folder away from the calling thread. `work` has to return a
// `Result`, because a failed lookup is answered in that same type. The lambda that holds it isn't
// mutable, so `work` is const there: a `mutable` lambda won't compile, and captured values can't
// be moved out of it.
template <class F>
auto in_project(framework::App& app, Db& db, std::string id, F work) {
    return app.runtime().blocking([db = &db, id = std::move(id), work = std::move(work)] {
        using R = decltype(work(std::declval<const fs::path&>()));
        // Looked up on each call, so a project that has gone from the database since the page last
        // asked fails here.
        auto folder = vp::load_project(*db, id);
        if (!folder) return R(tl::make_unexpected(std::move(folder.error())));
        return work(*folder);
    });
}

}  // namespace

// A closed dialog is a success with an empty optional, not an error, so the caller has to tell
// three outcomes apart: failure, no choice and a project.
asio::awaitable<Result<std::optional<Project>>> project_pick(framework::App& app, Db& db) {
    framework::DialogRequest request;
    request.title = "Open a folder as a project";
    auto folder = local_choice(co_await pick_folder_dialog(app, std::move(request)));
    if (!folder) co_return std::optional<Project>{};
    CO_TRY_LET(project, co_await open_in_background(app, db, std::move(*folder)));
    co_return std::optional<Project>(std::move(project));
}

asio::awaitable<Result<std::optional<Project>>> project_create(framework::App& app, Db& db,
                                                               std::string name) {
    // Checked before the dialog opens, so nobody is asked for a place for a name that will be
    // refused.
    CO_TRY_LET(checked, vp::check_folder_name(name));
    framework::DialogRequest request;
    request.title = fmt::format("Where to create \"{}\"", checked);
    auto location = local_choice(co_await pick_folder_dialog(app, std::move(request)));
    if (!location) co_return std::optional<Project>{};
    // The title above has already used `checked`, so it can be moved from here on.
    CO_TRY_LET(folder, co_await create_in_background(app, std::move(*location), std::move(checked)));
    CO_TRY_LET(project, co_await open_in_background(app, db, std::move(folder)));
    co_return std::optional<Project>(std::move(project));
}

Result<Project> project_update(Db& db, std::string id, std::optional<std::string> name,
                               std::optional<std::string> instructions,
                               std::optional<std::vector<std::string>> checks, std::optional<bool> verify) {
    // All four changes are checked as one set before the store is called, so one refused value
    // leaves the stored project as it was.
    const auto changes =
        TRY(vp::checked_changes(std::move(name), std::move(instructions), std::move(checks), verify));
    return store::update_project(db, id, changes);
}

// Runs on the calling thread, unlike the commands built on `in_project`. A missing path is treated
// as an empty one and goes through the same check as a given path.
Result<void> project_reveal(framework::App& app, Db& db, std::string id, std::optional<std::string> path) {
    const fs::path folder = TRY(vp::load_project(db, id));
    const fs::path target = TRY(vp::check_read_path(folder, path.value_or("")));
    return app.plugins().reveal_item(target);
}

// A plain function that returns an awaitable, not a coroutine: its parameters end with the return,
// possibly before the work has begun, so the lambda has to own `path`. The same holds for the
// other commands that return `in_project` directly.
asio::awaitable<Result<FileContent>> project_read(framework::App& app, Db& db, std::string id,
                                                  std::string path, bool allow_secret) {
    return in_project(app, db, std::move(id), [path = std::move(path), allow_secret](const fs::path& folder) {
        return vp::read_file(folder, path, allow_secret);
    });
}

asio::awaitable<Result<FolderListing>> project_list(framework::App& app, Db& db, std::string id,
                                                    std::optional<std::string> path,
                                                    std::optional<std::uint64_t> depth) {
    return in_project(app, db, std::move(id),
                      [path = path.value_or(""), depth](const fs::path& folder) -> Result<FolderListing> {
                          const fs::path target = TRY(vp::check_read_path(folder, path));
                          std::error_code ec;
                          if (!fs::is_directory(target, ec))
                              return fail(vp::quoted_path(vp::relative_text(folder, target)) +
                                          " is a file: read it instead.");
                          // Stays empty when no depth was given, so that `list_folder` can tell
                          // "no limit named" from a depth of 0.
                          std::optional<std::size_t> limit;
                          if (depth) limit = static_cast<std::size_t>(*depth);
                          return vp::list_folder(folder, target, limit);
                      });
}

asio::awaitable<Result<ProjectSearchResult>> project_search(framework::App& app, Db& db, std::string id,
                                                            std::string query, bool regex,
                                                            std::optional<std::string> path) {
    return in_project(app, db, std::move(id),
                      [query = std::move(query), regex,
                       path = path.value_or("")](const fs::path& folder) -> Result<ProjectSearchResult> {
                          // The start is resolved against the project folder first; a refused path
                          // ends the search before any file is read. The folder is passed along
                          // with it, so a search in a subfolder still knows its project.
                          const fs::path start = TRY(vp::check_read_path(folder, path));
                          return vp::search_files(folder, start, query, regex);
                      });
}

asio::awaitable<Result<project_symbols::FoundSymbols>> project_find_symbol(framework::App& app, Db& db,
                                                                          std::string id, std::string name) {
    // Trimmed first, so a name of blanks counts as empty and is refused, and spaces around a real
    // name neither count towards the limit nor take part in the search. The limit is in bytes, so
    // accented letters use it up faster.
    std::string wanted(white_space::trim(name));
    // The refusal has to be an awaitable as well, since this function isn't a coroutine. The small
    // lambda captures nothing, and must not: it is gone after this statement, while the coroutine
    // it made still has to run.
    if (wanted.empty() || wanted.size() > project_symbols::kMaxNameBytes)
        return []() -> asio::awaitable<Result<project_symbols::FoundSymbols>> {
            co_return fail("Give the name to look for.");
        }();
    return in_project(app, db, std::move(id),
                      [clock = &app.clock(), wanted = std::move(wanted)](const fs::path& folder)
                          -> Result<project_symbols::FoundSymbols> {
                          // `partial` goes out with the matches, so that an empty list from a
                          // partial index can be told from one that covers the project.
                          const auto index = project_symbols::index_symbols(folder, *clock);
                          return project_symbols::FoundSymbols{project_symbols::find_symbols(index, wanted),
                                                               index.partial};
                      });
}

asio::awaitable<Result<project_symbols::ProjectMap>> project_map(framework::App& app, Db& db, std::string id) {
    return in_project(app, db, std::move(id),
                      [clock = &app.clock()](const fs::path& folder) -> Result<project_symbols::ProjectMap> {
                          return project_symbols::count_languages(project_symbols::index_symbols(folder, *clock));
                      });
}

// Needs no project and no database: it judges the text it is given, so text that was never saved
// can be checked too.
std::vector<project_symbols::SyntaxProblem> project_syntax(std::string path, std::string text) {
    return project_symbols::syntax_problems(path, text);
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> project_guide(framework::App& app, Db& db,
                                                                               std::string id) {
    return in_project(app, db, std::move(id),
                      [](const fs::path& folder) -> Result<std::optional<std::vector<std::string>>> {
                          // The pair becomes a list of exactly two strings, in the pair's order.
                          // No guide is a success with an empty optional.
                          auto guide = vp::guide_files(folder);
                          if (!guide) return std::optional<std::vector<std::string>>{};
                          return std::optional<std::vector<std::string>>(
                              std::vector<std::string>{std::move(guide->first), std::move(guide->second)});
                      });
}

// The lambda names no return type, so `in_project` takes it from `open_terminal`, which therefore
// has to return a `Result`.
asio::awaitable<Result<void>> project_terminal(framework::App& app, Db& db, std::string id) {
    return in_project(app, db, std::move(id),
                      [](const fs::path& folder) { return vp::open_terminal(folder); });
}

asio::awaitable<Result<project_changes::ApplyResult>> project_apply(framework::App& app, Db& db, std::string id,
                                                                   std::vector<project_changes::Change> changes) {
    // `id` is copied into both places. The order in which arguments are evaluated isn't fixed, so
    // moving it in one could leave the other an empty string.
    return in_project(app, db, id,
                      [data = app.paths().data_dir, id, clock = &app.clock(),
                       changes = std::move(changes)](const fs::path& folder) -> Result<project_changes::ApplyResult> {
                          // Worked out before anything is changed: if it fails, the project's
                          // files are still untouched.
                          const fs::path checkpoints = TRY(project_changes::checkpoints_dir(data, id));
                          // Time comes from the app's clock through a function, so each stamp is
                          // taken when it is asked for and follows a clock the app has swapped in.
                          project_changes::Env env{[clock] { return clock->now_ms(); },
                                                   &project_changes::system_trash()};
                          // Kept as a `Result` and not unwrapped with `TRY`, whose early return on
                          // an error would skip the pruning.
                          auto applied = project_changes::apply_changes(folder, checkpoints, changes, env);
                          // Every apply prunes, also one that failed half-way.
                          project_changes::prune_checkpoints(checkpoints);
                          return applied;
                      });
}

asio::awaitable<Result<std::optional<project_changes::PathStat>>> project_stat(framework::App& app, Db& db,
                                                                               std::string id, std::string path) {
    return in_project(app, db, std::move(id), [path = std::move(path)](const fs::path& folder) {
        return project_changes::stat_path(folder, path);
    });
}

// Finds the checkpoint below the same folder that `project_apply` writes to, so an id from another
// project doesn't lead to this one's checkpoints. Both lookups come before the undo, and a failure
// in either leaves the files alone.
asio::awaitable<Result<project_changes::UndoResult>> project_undo(framework::App& app, Db& db, std::string id,
                                                                  std::string checkpoint, bool force) {
    return in_project(app, db, id,
                      [data = app.paths().data_dir, id, checkpoint = std::move(checkpoint),
                       force](const fs::path& folder) -> Result<project_changes::UndoResult> {
                          const fs::path checkpoints = TRY(project_changes::checkpoints_dir(data, id));
                          const fs::path dir = TRY(project_changes::checkpoint_dir(checkpoints, checkpoint));
                          return project_changes::undo_checkpoint(folder, dir, force,
                                                                  project_changes::system_trash());
                      });
}

}  // namespace velmoran::commands::projects
