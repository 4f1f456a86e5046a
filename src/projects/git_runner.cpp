/*
 * Runs one git command to its end and turns the outcome into a GitRun or an error sentence.
 * run_git hands run_git_blocking to the runtime's blocking pool and shares one eventfd with it:
 * the waiting side writes to it when its frame is destroyed, and the capture watches it alongside
 * the deadline. A git that exits with a failure still gives a Result holding a value, with ok
 * false; errors are kept for a git that isn't found, can't be started or captured, or doesn't exit
 * by itself. explain_git_error is a separate step, meant for the text of a run that was not ok.
 */
#include "projects/git_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "proc/capture.h"
#include "proc/guard.h"
#include "proc/program_checks.h"

namespace velmoran::project_git {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool blank(std::string_view text) {
    return white_space::trim(text).empty();
}

bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

// Matches plain, case-sensitive substrings, so an empty phrase in the list would match every text.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (auto phrase : phrases)
        if (contains(text, phrase)) return true;
    return false;
}

// Fires the abandon signal when the awaiting coroutine's frame goes, finished or dropped.
struct AbandonOnExit {
    // Shared with the blocking job, so the descriptor stays open until both sides have let go of
    // it.
    std::shared_ptr<UniqueFd> fd;
    ~AbandonOnExit() {
        if (fd && *fd) {
            const std::uint64_t one = 1;
            // An eventfd takes exactly eight bytes. The result is dropped because a destructor has
            // nobody to report to, and after a normal end nothing reads the signal any more.
            [[maybe_unused]] auto n = ::write(fd->get(), &one, sizeof one);
        }
    }
};

// Awaits the run; the run's tree is ended when this frame goes before the run has ended.
boost::asio::awaitable<Result<GitRun>> abandon_when_dropped(std::shared_ptr<UniqueFd> signal,
                                                          boost::asio::awaitable<Result<GitRun>> work) {
    AbandonOnExit abandon{std::move(signal)};
    co_return co_await std::move(work);
}

}  // namespace

Result<GitRun> run_git_blocking(const fs::path& folder, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout, const ExtraEnv& extra, int abandon_fd) {
    // Taken before the search and the start, so the time they use counts against the timeout too.
    const auto deadline = Clock::now() + timeout;
    auto git = projects::find_program_on_path("git");
    if (!git) return fail(std::string(kNotInstalledText));

    proc_guard::Command command;
    command.program = *git;
    // The -c options must stand before the subcommand, which is the first of args. They keep
    // non-ASCII paths unescaped and colour codes out of the text, whatever the user's
    // configuration says.
    command.args = {"-c", "core.quotepath=false", "-c", "color.ui=false"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // One value per name: a later assignment replaces an earlier one, so the fixed values win.
    for (const auto& [name, value] : extra) command.env[name] = value;
    command.env["GIT_TERMINAL_PROMPT"] = "0";
    command.env["GIT_PAGER"] = "cat";
    command.env["GIT_EDITOR"] = "true";
    // Empty: git skips core.askPass and SSH_ASKPASS and fails at once instead of asking a program.
    command.env["GIT_ASKPASS"] = "";
    command.env["SSH_ASKPASS_REQUIRE"] = "never";
    // The advice reads git's English texts.
    command.env["LC_ALL"] = "C.UTF-8";
    // gettext can prefer LANGUAGE to LC_ALL, which would bring back translated messages that the
    // phrase search can't match.
    command.env["LANGUAGE"] = std::nullopt;
    command.cwd = folder.string();
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    command.new_session = true;

    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) return fail("git couldn't start: " + child.error().message);

    proc_guard::CaptureLimits limits;
    limits.deadline = deadline;
    limits.grace_after_exit = kPipeGrace;
    limits.abandon_fd = abandon_fd;
    auto captured = proc_guard::capture_output(*child, limits);
    if (!captured) return fail("git couldn't start: " + captured.error().message);
    if (captured->end != proc_guard::Captured::End::Exited) return fail(std::string(kTooLongText));

    GitRun run;
    run.ok = captured->status.success();
    const std::string& out = captured->output[0];
    const std::string& err = captured->output[1];
    // A commit with nothing to commit fails with its message on stdout and an empty stderr;
    // choosing stdout then lets explain_git_error find that phrase.
    run.text = utf8::lossy(run.ok || blank(err) ? out : err);
    return run;
}

boost::asio::awaitable<Result<GitRun>> run_git(framework::Runtime& runtime, fs::path folder,
                                               std::vector<std::string> args, std::chrono::milliseconds timeout,
                                               ExtraEnv extra) {
    // Not a coroutine: the job is made here, so that no coroutine frame holds a copy of it.
    auto signal = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto work = runtime.blocking(
        [signal, folder = std::move(folder), args = std::move(args), timeout, extra = std::move(extra)] {
            return run_git_blocking(folder, args, timeout, extra, signal->get());
        });
    return abandon_when_dropped(std::move(signal), std::move(work));
}

// The first match wins, so the order of the tests matters; a text that matches none is returned
// trimmed and shortened.
std::string explain_git_error(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kSignIn = {
        "could not read Username", "Authentication failed", "terminal prompts disabled",
        "Permission denied (publickey)"};
    static constexpr std::array<std::string_view, 4> kBehind = {"fetch first", "non-fast-forward",
                                                                "remote contains work", "behind its remote"};
    if (contains_any(text, kSignIn)) return std::string(kSignInText);
    // Both parts are needed: "[rejected] main -> main (fetch first)" gives the behind text, while
    // a push declined by a remote hook says "rejected" without such a phrase and falls through to
    // git's own words.
    if (contains(text, "rejected") && contains_any(text, kBehind)) return std::string(kBehindText);
    if (contains(text, "Please tell me who you are") || contains(text, "user.email"))
        return "Git doesn't know your name yet. In a terminal, run: git config --global user.name \"Your "
               "Name\" and git config --global user.email you@example.com, then commit again.";
    if (contains(text, "nothing to commit"))
        return "There is nothing to commit: no files changed since the last commit.";
    if (contains(text, "already exists")) return "A branch with that name already exists.";
    const std::string_view trimmed = white_space::trim(text);
    std::size_t characters = 0;
    std::size_t end = trimmed.size();
    utf8::each_character(trimmed, [&](auto, auto offset, auto) {
        // The count is compared before it goes up, so the 601st character sets the cut and 600
        // remain. Counting characters rather than bytes keeps a multi-byte one whole: 700 two-byte
        // characters are cut at byte 1200.
        if (characters++ == 600 && end == trimmed.size()) end = static_cast<std::size_t>(offset);
    });
    return std::string(trimmed.substr(0, end));
}

}  // namespace velmoran::project_git
