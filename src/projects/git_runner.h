// git_runner.h: how every git call of a project is started, and the sentence a failed call becomes.
//
// git is found on PATH at each run and started by that full path with fixed flags and an environment
// that keeps it from ever waiting on a person: no terminal prompt (it has no controlling terminal
// either, so ssh can't open /dev/tty), no askpass program, no pager, no editor, English messages. Both
// outputs are read together; once git has exited its pipes get a short grace, since a backgrounded ssh
// master may hold them open. A time-out, or a caller that stops waiting, ends git's whole tree.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"

namespace velmoran::project_git {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGitTimeout = 30s;
inline constexpr std::chrono::milliseconds kCommitTimeout = 300s;
inline constexpr std::chrono::milliseconds kPushTimeout = 180s;
// How long git's pipes may stay open after git itself has exited.
inline constexpr std::chrono::milliseconds kPipeGrace = 500ms;

inline constexpr std::string_view kNotInstalledText = "Git isn't installed on this computer (git-scm.com).";
inline constexpr std::string_view kTooLongText = "git took too long.";

// A run that started and ended by itself. `text`: stdout when ok, else stderr unless it is blank, then
// stdout; invalid UTF-8 replaced, nothing trimmed.
struct GitRun {
    bool ok = false;
    std::string text;
    bool operator==(const GitRun&) const = default;
};

using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// Blocks until git has ended (or was ended). `abandon_fd` (-1: none) readable: the caller is gone, the
// tree is ended and the answer is the time-out text.
Result<GitRun> run_git_blocking(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout, const ExtraEnv& extra, int abandon_fd = -1);

// The same on the runtime's blocking pool; a caller whose task is dropped ends git's tree.
boost::asio::awaitable<Result<GitRun>> run_git(framework::Runtime& runtime, std::filesystem::path folder,
                                               std::vector<std::string> args,
                                               std::chrono::milliseconds timeout = kGitTimeout,
                                               ExtraEnv extra = {});

// The user's sentence for the text of a run that was not ok.
std::string explain_git_error(std::string_view text);

inline constexpr std::string_view kSignInText =
    "Git couldn't sign in to the remote. Push once from a terminal (the Terminal button) so git saves "
    "your sign-in, then try again.";
inline constexpr std::string_view kBehindText =
    "The remote has commits this branch doesn't have, so the push was refused (nothing is forced here). "
    "Pull them in a terminal first (git pull), then push again.";

}  // namespace velmoran::project_git
