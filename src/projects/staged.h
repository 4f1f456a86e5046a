// staged.h: command lines run in a throw-away test copy of a project with proposed changes applied,
// one after another, the copy removed afterwards. Build output goes to a target folder that stays.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/channel.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "projects/changes.h"
#include "projects/run.h"
#include "relay/cancel_registry.h"
#include "store/store.h"

namespace velmoran::project_copy {

struct StagedRun {
    std::string id;  // the project
    std::string request_id;
    std::vector<std::string> commands;
    std::vector<project_changes::Change> staged;
    std::optional<std::uint64_t> timeout_secs;
};

// One result per command that ran; a timed-out or stopped one is the last. A command's sentence
// discards the results and is the answer.
boost::asio::awaitable<Result<std::vector<project_run::RunResult>>> run_staged(
    framework::Runtime& runtime, framework::Clock& clock, const std::filesystem::path& data_dir, store::Db& db,
    CancelRegistry& cancels, StagedRun run, framework::Channel output);

}  // namespace velmoran::project_copy
