// runs.h (commands): command lines run in a project or in a test copy of it, stopping them, and the
// project's terminals.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "projects/changes.h"
#include "projects/run.h"
#include "projects/terminals.h"
#include "relay/cancel_registry.h"
#include "store/store.h"

namespace velmoran::commands::runs {

using project_run::RunResult;

// `request_id` is chosen by the caller and is the only handle for stopping the run, so the caller
// must keep it until the answer arrives. `on_output` is separate from that answer, the RunResult
// that comes once the run is over.
boost::asio::awaitable<Result<RunResult>> project_run(framework::App& app, store::Db& db, CancelRegistry& cancels,
                                                      std::string id, std::string request_id, std::string command,
                                                      std::optional<std::uint64_t> timeout_secs,
                                                      framework::Channel on_output);
// Returns nothing, so the caller isn't told whether a run had this id; the outcome comes from the
// answer of the run itself.
void project_run_cancel(CancelRegistry& cancels, std::string request_id);
boost::asio::awaitable<Result<std::vector<RunResult>>> project_run_staged(
    framework::App& app, store::Db& db, CancelRegistry& cancels, std::string id, std::string request_id,
    std::vector<std::string> commands, std::vector<project_changes::Change> staged,
    std::optional<std::uint64_t> timeout_secs, framework::Channel on_output);

boost::asio::awaitable<Result<std::string>> project_term_open(framework::App& app, store::Db& db,
                                                             project_term::Terminals& terms, std::string id,
                                                             std::uint16_t cols, std::uint16_t rows,
                                                             framework::Channel on_event);
// A sync command is answered before the next call is taken, so pieces of input sent one after
// another are handed over in that order.
Result<void> project_term_write(project_term::Terminals& terms, std::string term_id, std::string data);
// `cols` and `rows` have the same type, here and in project_term_open, so the compiler won't
// notice a swap.
boost::asio::awaitable<Result<void>> project_term_resize(project_term::Terminals& terms, std::string term_id,
                                                         std::uint16_t cols, std::uint16_t rows);
void project_term_close(project_term::Terminals& terms, std::string term_id);

// The kind matters for the cancel entry: it is answered at once on the IPC thread, while the run
// it stops is a task of its own.
inline constexpr std::array kRunCommands{
    task_command<"project_run", &project_run, "app", "db", "cancels", "id", "requestId", "command", "timeoutSecs",
                 "onOutput">(),
    sync_command<"project_run_cancel", &project_run_cancel, "cancels", "requestId">(),
    task_command<"project_run_staged", &project_run_staged, "app", "db", "cancels", "id", "requestId", "commands",
                 "staged", "timeoutSecs", "onOutput">(),
    task_command<"project_term_open", &project_term_open, "app", "db", "terms", "id", "cols", "rows", "onEvent">(),
    sync_command<"project_term_write", &project_term_write, "terms", "termId", "data">(),
    task_command<"project_term_resize", &project_term_resize, "terms", "termId", "cols", "rows">(),
    sync_command<"project_term_close", &project_term_close, "terms", "termId">(),
};

}  // namespace velmoran::commands::runs
