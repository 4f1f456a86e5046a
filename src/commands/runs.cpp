/*
 * Links the calls that run command lines and drive terminals to the functions doing the work,
 * adding only the set-up between them. A single run and the opening of a terminal first turn the
 * project's id into its folder and end with the error if that fails. A single run then registers
 * its request id, and a cancel call with the same id reaches it through the shared CancelRegistry.
 * A staged run hands the registry and its arguments on whole. The terminal calls share one
 * Terminals table and find their terminal in it by id.
 */
#include "commands/runs.h"

#include <filesystem>
#include <utility>

#include "projects/registry.h"
#include "projects/staged.h"

namespace velmoran::commands::runs {

namespace asio = boost::asio;
asio::awaitable<Result<RunResult>> project_run(framework::App& app, store::Db& db, CancelRegistry& cancels,
                                               std::string id, std::string request_id, std::string command,
                                               std::optional<std::uint64_t> timeout_secs,
                                               framework::Channel on_output) {
    CO_TRY_LET(folder, co_await velmoran::projects::load_project_task(app.runtime(), db, std::move(id)));
    // Registered only after the folder is known, so a failed lookup leaves no request behind.
    CO_TRY_LET(registration, cancels.register_request(request_id));
    // Runs its clean-up on each way out of the coroutine from here on. It is declared after
    // `registration` and so destroyed before it.
    FinishOnReturn finish{cancels, registration};
    project_run::RunSettings settings{std::move(folder), std::move(command), {},
                                      project_run::time_limit(timeout_secs)};
    // Awaited rather than passed back unawaited: `registration` and `finish` live in this frame
    // and have to last until the command has ended.
    co_return co_await project_run::run_command_line(app.runtime(), app.clock(), std::move(settings),
                                                     registration.signal, std::move(on_output));
}

void project_run_cancel(CancelRegistry& cancels, std::string request_id) {
    cancels.cancel(request_id);
}

asio::awaitable<Result<std::vector<RunResult>>> project_run_staged(
    framework::App& app, store::Db& db, CancelRegistry& cancels, std::string id, std::string request_id,
    std::vector<std::string> commands, std::vector<project_changes::Change> staged,
    std::optional<std::uint64_t> timeout_secs, framework::Channel on_output) {
    project_copy::StagedRun run{std::move(id), std::move(request_id), std::move(commands), std::move(staged),
                                timeout_secs};
    co_return co_await project_copy::run_staged(app.runtime(), app.clock(), app.paths().data_dir, db, cancels,
                                                std::move(run), std::move(on_output));
}

asio::awaitable<Result<std::string>> project_term_open(framework::App& app, store::Db& db,
                                                      project_term::Terminals& terms, std::string id,
                                                      std::uint16_t cols, std::uint16_t rows,
                                                      framework::Channel on_event) {
    // The limit is looked at before the project, and again when the terminal is put in the table.
    if (auto room = project_term::check_room(terms); !room) co_return tl::make_unexpected(std::move(room.error()));
    // Loading suspends this task, and other openings may take the last room meanwhile, hence the
    // second look at the limit. `id` is copied, not moved, because open_terminal needs it
    // afterwards.
    CO_TRY_LET(folder, co_await velmoran::projects::load_project_task(app.runtime(), db, id));
    co_return project_term::open_terminal(terms, id, folder, cols, rows, std::move(on_event));
}

Result<void> project_term_write(project_term::Terminals& terms, std::string term_id, std::string data) {
    return project_term::write_terminal(terms, term_id, std::move(data));
}

asio::awaitable<Result<void>> project_term_resize(project_term::Terminals& terms, std::string term_id,
                                                  std::uint16_t cols, std::uint16_t rows) {
    co_return project_term::resize_terminal(terms, term_id, cols, rows);
}

void project_term_close(project_term::Terminals& terms, std::string term_id) {
    project_term::close_terminal(terms, term_id);
}

}  // namespace velmoran::commands::runs
