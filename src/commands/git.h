// git.h (commands): git in a project. The operations live in projects/git.h; this file binds the push
// retry to the stored GitHub connections and their sign-ins.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "connectors/state.h"
#include "projects/git.h"
#include "store/store.h"

namespace velmoran::commands::git {

boost::asio::awaitable<Result<project_git::GitStatus>> project_git(framework::App& app, store::Db& db,
                                                                   velmoran::connectors::Connectors& connectors,
                                                                   std::string id, project_git::GitOp op);

inline constexpr std::array kGitCommands{
    task_command<"project_git", &project_git, "app", "db", "connectors", "id", "op">(),
};

}  // namespace velmoran::commands::git
