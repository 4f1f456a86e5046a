/*
 * Runs commands against a copy of a project that has the proposed changes in it. run_staged checks
 * the id, loads the project, makes the copy and registers the request with the CancelRegistry,
 * whose signal run_all passes to each command in turn. Once the copy is held, a failed
 * registration or command is kept in the answer instead of being returned at once, so control
 * still reaches the copy's release.
 */
#include "projects/staged.h"

#include <exception>

#include "projects/copy.h"
#include "projects/registry.h"

namespace velmoran::project_copy {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The commands one after another in the copy, until one times out or is stopped.
asio::awaitable<Result<std::vector<project_run::RunResult>>> run_all(framework::Runtime& runtime,
                                                                     framework::Clock& clock, const fs::path& copy,
                                                                     const fs::path& target, StagedRun run,
                                                                     StopSignal stop, framework::Channel output) {
    const auto limit = project_run::time_limit(run.timeout_secs);
    // Cargo builds into a folder outside the copy, so its output outlasts the copy, and Python is
    // told to write no .pyc files.
    const project_run::Environment extra{{"CARGO_TARGET_DIR", target.string()}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    std::vector<project_run::RunResult> results;
    for (auto& line : run.commands) {
        project_run::RunSettings settings{copy, std::move(line), extra, limit};
        CO_TRY_LET(result, co_await project_run::run_command_line(runtime, clock, std::move(settings), stop, output));
        // Read before the push, which moves the result away.
        const bool last = result.timed_out || result.stopped;
        results.push_back(std::move(result));
        if (last) break;
    }
    co_return results;
}

}  // namespace

asio::awaitable<Result<std::vector<project_run::RunResult>>> run_staged(
    framework::Runtime& runtime, framework::Clock& clock, const fs::path& data_dir, store::Db& db,
    CancelRegistry& cancels, StagedRun run, framework::Channel output) {
    // Checked first because the id becomes part of a folder name below: "p1" gives "target-p1".
    if (!plain_project_id(run.id)) co_return fail("Unknown project.");
    CO_TRY_LET(project, co_await projects::load_project_task(runtime, db, run.id));
    CO_TRY_LET(test_copies, test_copies_dir(data_dir));
    const fs::path target = test_copies / ("target-" + run.id);

    CO_TRY_LET(made, co_await make_copy(runtime, project, test_copies, std::move(run.staged)));
    CopyHolder holder(runtime.pool());
    holder.hold(std::move(made));

    Result<std::vector<project_run::RunResult>> answer;
    if (auto registration = cancels.register_request(run.request_id)) {
        FinishOnReturn finish{cancels, *registration};
        // The id, the request id and the changes have been used by now, so what is left of run can
        // be moved.
        answer = co_await run_all(runtime, clock, holder.copy().dir(), target, std::move(run), registration->signal,
                                  output);
    } else {
        answer = tl::make_unexpected(std::move(registration.error()));
    }
    // The answer waits for the copy's removal, so nothing of the run is left once it is given.
    if (auto copy = holder.take()) co_await release_task(runtime, std::move(*copy));
    co_return answer;
}

}  // namespace velmoran::project_copy
