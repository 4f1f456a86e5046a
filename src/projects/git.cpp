/*
 * Runs git commands for one requested operation and turns their output into a GitStatus or an
 * error sentence. run_op first asks git whether the folder belongs to a repository, then hands the
 * operation to its own function, which checks names, paths and addresses before passing them to
 * git. A push learns its branch and remote from remote_state and tries git's own sign-in. If that
 * fails over sign-in or access, connected accounts are tried in turn, with the token handed over
 * in the environment.
 */
#include "projects/git.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/ascii_case.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "projects/paths.h"

namespace velmoran::project_git {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotRepoNote = "This folder isn't a git repository.";
constexpr std::string_view kDetachedNote = "No branch is checked out (a detached HEAD): nothing to push.";
constexpr std::string_view kNoRemoteNote = "This repository has no remote to push to yet.";
constexpr std::size_t kMaxMessageBytes = 5000;
constexpr std::size_t kMaxBranchBytes = 100;
constexpr std::size_t kMaxAddressBytes = 300;
constexpr std::uint32_t kDefaultLogCount = 15;
constexpr std::uint32_t kMaxLogCount = 50;

std::string trimmed(std::string_view text) {
    return std::string(white_space::trim(text));
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

GitStatus not_a_repository() {
    GitStatus status;
    status.repo = false;
    status.note = std::string(kNotRepoNote);
    return status;
}

// Callers meet two kinds of failure: an error Result is mostly passed on as it is, while a GitRun
// with `ok` false carries git's output in `text`, and each caller decides what that means.
asio::awaitable<Result<GitRun>> run(const GitContext& context, const fs::path& folder,
                                    std::vector<std::string> args,
                                    std::chrono::milliseconds timeout = kGitTimeout, ExtraEnv extra = {}) {
    return run_git(*context.runtime, folder, std::move(args), timeout, std::move(extra));
}

// Lines split at LF, one CR removed at each end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        // An empty text gives one empty line and a text ending in LF gives an empty last one, so
        // the result has at least one element; do_status relies on that for front().
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

// An unsigned 32-bit decimal with at most one leading "+", nothing else.
std::optional<std::uint32_t> read_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    // The digits are already checked, so what can still fail is the range: "4294967295" is read,
    // "4294967296" gives nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The components of a project path joined with "/", or the path rules' refusal.
Result<std::string> joined_components(std::string_view path) {
    auto parts = projects::split_relative_path(path);
    if (!parts) return tl::make_unexpected(std::move(parts.error()));
    std::string joined;
    // Without parts the result is an empty string, which do_diff takes as the whole project and
    // do_commit refuses.
    for (const auto& part : *parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The raw address may carry a password or token in its user part, so it stays beside the status
// instead of in it. upstream_state hands out the status alone, where remote_url has that part cut
// off.
struct RemoteState {
    GitStatus status;
    std::optional<std::string> raw_address;  // as git printed it, user information and all
};

// Fills the status step by step and stops early with a note when there is no branch or no remote.
// A status with `remote` set therefore has `branch` too, and push uses the note as its error when
// either is absent.
asio::awaitable<Result<RemoteState>> remote_state(const GitContext& context, const fs::path& folder) {
    RemoteState state;
    GitStatus& status = state.status;
    // symbolic-ref names the branch even before its first commit, when HEAD doesn't resolve to a
    // commit yet. With a detached HEAD it fails, quietly because of -q.
    std::vector<std::string> args1 = {"symbolic-ref", "--short", "-q", "HEAD"};
    CO_TRY_LET(current, co_await run(context, folder, std::move(args1)));
    const std::string branch = trimmed(current.text);
    if (!current.ok || branch.empty()) {
        status.note = std::string(kDetachedNote);
        co_return state;
    }
    status.branch = branch;
    std::vector<std::string> args2 = {"remote"};
    CO_TRY_LET(list, co_await run(context, folder, std::move(args2)));
    std::vector<std::string> names;
    for (auto line : lines_of(list.text)) {
        std::string name = trimmed(line);
        if (!name.empty()) names.push_back(std::move(name));
    }
    if (names.empty()) {
        status.note = std::string(kNoRemoteNote);
        co_return state;
    }
    // With "backup" and "origin" the choice is "origin"; without an "origin" it is the first
    // remote git lists.
    const std::string remote =
        std::find(names.begin(), names.end(), "origin") != names.end() ? std::string("origin") : names.front();
    status.remote = remote;
    std::vector<std::string> args3 = {"remote", "get-url", remote};
    CO_TRY_LET(address, co_await run(context, folder, std::move(args3)));
    state.raw_address = trimmed(address.text);
    status.remote_url = without_user_info(*state.raw_address);
    std::vector<std::string> args4 = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"};
    CO_TRY_LET(upstream, co_await run(context, folder, std::move(args4)));
    // Without an upstream the count is of commits that no remote-tracking branch contains. With
    // one it is of commits the upstream lacks, so three commits made since the last push give 3.
    std::vector<std::string> ahead_args = {"rev-list", "--count", "HEAD", "--not", "--remotes"};
    if (upstream.ok && !trimmed(upstream.text).empty()) {
        status.upstream = trimmed(upstream.text);
        ahead_args = {"rev-list", "--count", "@{u}..HEAD"};
    }
    CO_TRY_LET(ahead, co_await run(context, folder, std::move(ahead_args)));
    // A count that fails, as on a branch without commits, leaves `ahead` unset, which is different
    // from 0.
    if (ahead.ok) status.ahead = read_count(trimmed(ahead.text));
    co_return state;
}

asio::awaitable<Result<GitStatus>> do_init(const GitContext& context, const fs::path& folder, bool repo) {
    if (repo) co_return fail("This folder is already a git repository.");
    std::vector<std::string> args5 = {"init"};
    CO_TRY_LET(init, co_await run(context, folder, std::move(args5)));
    if (!init.ok) co_return fail(explain_git_error(init.text));
    // HEAD is pointed at main before any commit exists, so the first commit creates that branch
    // whatever default name git is configured with.
    std::vector<std::string> args6 = {"symbolic-ref", "HEAD", "refs/heads/main"};
    CO_TRY_LET(head, co_await run(context, folder, std::move(args6)));
    (void)head;  // whatever it says, the answer is the same
    GitStatus status;
    status.branch = "main";
    status.text = "Started a git repository on the branch main.";
    co_return status;
}

asio::awaitable<Result<GitStatus>> do_status(const GitContext& context, const fs::path& folder) {
    std::vector<std::string> args7 = {"status", "--porcelain=v1", "-b", "--untracked-files=all"};
    CO_TRY_LET(listing, co_await run(context, folder, std::move(args7)));
    GitStatus status;
    const auto lines = lines_of(listing.text);
    const std::string_view header = lines.front();
    if (header.size() >= 3 && starts_with(header, "## ")) {
        std::string_view rest = header.substr(3);
        // "## main...origin/main [ahead 1]" is cut to "main". Git forbids ".." in branch names, so
        // the first "..." is the separator; without one the whole rest is kept.
        rest = rest.substr(0, rest.find("..."));
        status.branch = trimmed(rest);
    }
    // The lines are kept untrimmed because the first two columns are status codes: in " M a.cpp"
    // the leading space says that the change isn't staged.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!white_space::trim(lines[i]).empty()) status.changed.emplace_back(lines[i]);
    co_return status;
}

asio::awaitable<Result<GitStatus>> do_diff(const GitContext& context, const fs::path& folder, Diff diff) {
    // Comparing with HEAD shows staged and unstaged changes together. --no-ext-diff keeps a
    // configured external diff program from replacing the patch text.
    std::vector<std::string> args = {"diff", "HEAD", "--stat", "--patch", "--no-ext-diff"};
    if (diff.path && !white_space::trim(*diff.path).empty()) {
        auto joined = joined_components(*diff.path);
        if (!joined) co_return tl::make_unexpected(std::move(joined.error()));
        // A path naming the project folder itself diffs the whole tree: git refuses an empty pathspec.
        if (!joined->empty()) {
            // After "--" git reads the argument as a path, even if it looks like an option or a
            // revision.
            args.emplace_back("--");
            args.push_back(std::move(*joined));
        }
    }
    CO_TRY_LET(changes, co_await run(context, folder, std::move(args)));
    GitStatus status;
    if (changes.ok) {
        status.text = std::move(changes.text);
    } else {
        // Before the first commit HEAD resolves to nothing and the diff fails, so the new files
        // are listed instead.
        std::vector<std::string> args8 = {"status", "--porcelain=v1", "--untracked-files=all"};
        CO_TRY_LET(listing, co_await run(context, folder, std::move(args8)));
        status.text = "No commits yet. New files:\n" + listing.text;
    }
    if (status.text.size() > kMaxDiffBytes) {
        status.text.resize(utf8::cut_length(status.text, kMaxDiffBytes));
        // The mark is added after the cut, so the text may end a few bytes above kMaxDiffBytes.
        status.text += "\n\u2026 (diff cut)";
    }
    co_return status;
}

asio::awaitable<Result<GitStatus>> do_log(const GitContext& context, const fs::path& folder, Log log) {
    // No count gives 15, 0 gives 1 and 80 gives 50, so git gets an option from "-1" to "-50".
    const std::uint32_t count = !log.count ? kDefaultLogCount : *log.count == 0 ? 1 : std::min(*log.count, kMaxLogCount);
    std::vector<std::string> args = {"log", "-" + std::to_string(count), "--date=short",
                                     "--pretty=format:%h %ad %an: %s"};
    CO_TRY_LET(listing, co_await run(context, folder, std::move(args)));
    GitStatus status;
    // git log fails on a branch without commits; that is answered as a plain text, not as an
    // error.
    status.text = listing.ok ? std::move(listing.text) : std::string("No commits yet.");
    co_return status;
}

// The message and all paths are checked before the first git command, so a refused request leaves
// the index untouched. Once `git add` has run, a commit that fails leaves the files staged.
asio::awaitable<Result<GitStatus>> do_commit(const GitContext& context, const fs::path& folder, Commit commit) {
    const std::string message = trimmed(commit.message);
    if (message.empty() || message.size() > kMaxMessageBytes) co_return fail("Give a commit message.");
    std::vector<std::string> paths;
    for (const auto& path : commit.paths) {
        auto joined = joined_components(path);
        if (!joined) co_return tl::make_unexpected(std::move(joined.error()));
        paths.push_back(std::move(*joined));
    }
    // An empty path is one that named the project folder itself. To commit everything, the caller
    // leaves the list empty instead.
    for (const auto& path : paths)
        if (path.empty()) co_return fail("Give file paths inside the project.");
    std::vector<std::string> stage = {"add", "--"};
    // "." is relative to the folder git runs in, so this stages the changes below it.
    if (paths.empty()) stage.emplace_back(".");
    stage.insert(stage.end(), paths.begin(), paths.end());
    CO_TRY_LET(staged, co_await run(context, folder, std::move(stage)));
    if (!staged.ok) co_return fail(explain_git_error(staged.text));
    std::vector<std::string> args = {"commit", "-m", message};
    // With paths git commits just those files, and what was staged earlier for others stays
    // staged. Without paths the whole index is committed.
    if (!paths.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    // git commit runs the repository's hooks, and their time counts against kCommitTimeout.
    CO_TRY_LET(committed, co_await run(context, folder, std::move(args), kCommitTimeout));
    if (!committed.ok) co_return fail(explain_git_error(committed.text));
    std::vector<std::string> args9 = {"log", "-1", "--pretty=format:%h %s"};
    CO_TRY_LET(last, co_await run(context, folder, std::move(args9)));
    GitStatus status;
    status.text = "Committed " + last.text;
    co_return status;
}

asio::awaitable<Result<GitStatus>> do_new_branch(const GitContext& context, const fs::path& folder,
                                                 NewBranch branch) {
    const std::string name = trimmed(branch.name);
    if (!valid_branch_name(name))
        co_return fail("Give a branch name like \"fix-login\" (letters, numbers, - _ . /).");
    // switch -c creates the branch and checks it out in one step, and fails if the name is already
    // taken.
    std::vector<std::string> args10 = {"switch", "-c", name};
    CO_TRY_LET(made, co_await run(context, folder, std::move(args10)));
    if (!made.ok) co_return fail(explain_git_error(made.text));
    GitStatus status;
    status.branch = name;
    status.text = "Switched to a new branch " + name;
    co_return status;
}

asio::awaitable<Result<GitStatus>> do_add_remote(const GitContext& context, const fs::path& folder,
                                                 AddRemote remote) {
    const std::string address = trimmed(remote.url);
    if (!valid_remote_address(address))
        co_return fail("Give the repository's address, like " + context.github_origin + "owner/name.git.");
    // The lookup serves as a test for existence: success means that origin is taken. Remotes with
    // other names don't stand in the way.
    std::vector<std::string> args11 = {"remote", "get-url", "origin"};
    CO_TRY_LET(existing, co_await run(context, folder, std::move(args11)));
    if (existing.ok)
        co_return fail("This repository already has the remote origin: " + without_user_info(trimmed(existing.text)));
    std::vector<std::string> args12 = {"remote", "add", "origin", address};
    CO_TRY_LET(added, co_await run(context, folder, std::move(args12)));
    if (!added.ok) co_return fail(explain_git_error(added.text));
    // The state is read afresh so that the answer carries the branch, the new remote and the
    // commits ahead, as the Remote operation would.
    CO_TRY_LET(state, co_await remote_state(context, folder));
    state.status.text = "Added the remote origin: " + address;
    co_return std::move(state.status);
}

// Removes the hooks folder of a push with a token when the push ends in any way.
struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
        std::error_code ec;
        // This overload reports through the error code; an exception leaving a destructor would
        // end the process.
        fs::remove_all(path, ec);
    }
};

// The text tested is the error sentence that push returns, so rewording that sentence at its
// source would stop the retries with connected accounts.
bool trying_next_account(std::string_view error) {
    return starts_with(error, "Git couldn't sign in") || is_access_denied(error);
}

}  // namespace

// The name goes to git as a bare argument, and a leading "-" would make it an option. "fix-login"
// and "team/fix.2" pass; "-f", "a..b" and "main.lock" don't.
bool valid_branch_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxBranchBytes) return false;
    if (name.front() == '.' || name.front() == '-' || name.front() == '/') return false;
    if (name.back() == '.' || name.back() == '/') return false;
    if (contains(name, "..") || contains(name, "@{") || ends_with(name, ".lock")) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/'; });
}

// Accepts three forms: https, ssh and the short user@host:path. Other schemes, plain http and file
// among them, are refused, and so are spaces, quotes and anything else outside the listed
// characters.
bool valid_remote_address(std::string_view address) {
    if (address.empty() || address.size() > kMaxAddressBytes) return false;
    constexpr std::string_view kAllowed = "-_.~/:@%+";
    for (char c : address)
        if (!is_ascii_alnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
    auto slash_after = [&](std::size_t from) { return address.find('/', from) != std::string_view::npos; };
    if (starts_with(address, "https://") && slash_after(8) && address.size() > 8 && address[8] != '-' &&
        address[8] != '/')
        return true;
    if (!contains(address, "://")) {
        const std::size_t colon = address.find(':');
        // In the short form an "@" must come before the first colon and something must follow the
        // colon. A leading "-" is refused because git could read it as an option.
        if (colon != std::string_view::npos && address.substr(0, colon).find('@') != std::string_view::npos &&
            colon + 1 < address.size() && address.front() != '-')
            return true;
    }
    if (starts_with(address, "ssh://") && slash_after(6) && address.size() > 6 && address[6] != '-') return true;
    return false;
}

bool is_access_denied(std::string_view text) {
    return contains(text, "denied to") || contains(text, "403");
}

std::string without_user_info(std::string_view address) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("ssh://")}) {
        if (address.size() < scheme.size() || !ascii::equal_ignoring_case(address.substr(0, scheme.size()), scheme))
            continue;
        const std::string_view rest = address.substr(scheme.size());
        const std::string_view authority = rest.substr(0, rest.find('/'));
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) return std::string(address);
        // `authority` begins where `rest` does, so the position found in one holds in the other.
        return std::string(address.substr(0, scheme.size())) + std::string(rest.substr(at + 1));
    }
    return std::string(address);
}

// The arguments are taken by value so that they live in this coroutine's frame while remote_state
// works with references to them.
asio::awaitable<Result<GitStatus>> upstream_state(GitContext context, fs::path folder) {
    CO_TRY_LET(state, co_await remote_state(context, folder));
    co_return std::move(state.status);
}

// Without a token git signs in by its own means; with one, the token is sent as a header and the
// repository's hooks are kept out of the run.
asio::awaitable<Result<GitStatus>> push(GitContext context, fs::path folder, std::optional<std::string> token) {
    CO_TRY_LET(state, co_await upstream_state(context, folder));
    if (!state.remote || !state.branch) co_return fail(state.note.value_or("There is nothing to push to."));
    // -u records the remote branch as upstream, so a later remote_state counts the commits ahead
    // against it.
    std::vector<std::string> args = {"push", "--porcelain", "-u", *state.remote, *state.branch};
    // Result needs a value to start with; both branches below replace this one.
    Result<GitRun> pushed = fail("");
    if (!token) {
        pushed = co_await run(context, folder, std::move(args), context.push_timeout);
    } else {
        const fs::path temp = context.temp_folder.empty() ? fs::temp_directory_path() : context.temp_folder;
        // A pre-push hook would inherit the environment and with it the token. Pointing
        // core.hooksPath at an empty folder leaves git no hook to run.
        const fs::path hooks = temp / ("velmoran-no-hooks-" + hex::random(8));
        // mkdir fails if the name exists, so the folder is new and empty, and mode 0700 keeps
        // other users from adding files. The remover is set up only afterwards, so it can't delete
        // a folder that this push didn't make.
        if (::mkdir(hooks.c_str(), 0700) != 0) co_return fail("Couldn't prepare the push: " + os_error_text(errno));
        RemoveFolder remove{hooks};
        // These variables set git configuration for this one run, so the token appears neither in
        // the arguments, which show in process listings, nor in the repository's configuration.
        // The header is tied to github_origin and isn't sent to other hosts. GIT_CONFIG_COUNT must
        // equal the number of key and value pairs, numbered from 0.
        ExtraEnv env = {
            {"GIT_CONFIG_COUNT", "2"},
            {"GIT_CONFIG_KEY_0", "http." + context.github_origin + ".extraheader"},
            {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic " + base64::encode("x-access-token:" + *token)},
            {"GIT_CONFIG_KEY_1", "core.hooksPath"},
            {"GIT_CONFIG_VALUE_1", utf8::lossy(hooks.string())},
        };
        pushed = co_await run(context, folder, std::move(args), context.push_timeout, std::move(env));
    }
    if (!pushed) co_return tl::make_unexpected(std::move(pushed.error()));
    if (!pushed->ok) co_return fail(explain_git_error(pushed->text));
    state.text = "Pushed " + *state.branch + " to " + *state.remote + ".";
    if (token) state.text += " The repository's git hooks didn't run: it was pushed with the GitHub connector's sign-in.";
    // The count in `state` was taken before the push; everything it counted has now been sent.
    state.ahead = 0;
    co_return state;
}

// Called after git's own sign-in failed with `first_error`. That sentence remains the answer where
// a connected account can't help, and the later refusals add their advice to it.
asio::awaitable<Result<GitStatus>> push_with_connector_accounts(GitContext context, fs::path folder,
                                                                std::string first_error) {
    auto state = co_await remote_state(context, folder);
    if (!state || !state->raw_address) co_return fail(std::move(first_error));
    const std::string& address = *state->raw_address;
    // The raw address is compared, so one with user information before the host doesn't match and
    // keeps the first error.
    if (!starts_with(address, context.github_origin)) co_return fail(std::move(first_error));
    std::string_view rest = std::string_view(address).substr(context.github_origin.size());
    // What follows the origin is "owner/name.git", and the part before the slash is the owner.
    const std::string owner = trimmed(rest.substr(0, rest.find('/')));
    if (owner.empty()) co_return fail(std::move(first_error));

    std::vector<std::string> accounts;
    // With no loader, or one that fails, the list stays empty and the user is advised to connect
    // an account. Connections that have a host of their own are passed over.
    if (context.connectors.load_connections) {
        auto connections = context.connectors.load_connections();
        if (connections)
            for (auto& connection : *connections)
                if (connection.id == "github" && !connection.host) accounts.push_back(std::move(connection.account));
    }
    // The account named like the repository's owner goes first and the others keep their order:
    // for the owner "Acme", the list work, acme, home becomes acme, work, home.
    std::stable_partition(accounts.begin(), accounts.end(),
                          [&](const std::string& account) { return ascii::equal_ignoring_case(account, owner); });
    if (accounts.empty())
        co_return fail(first_error +
                       " Or connect your GitHub account in Settings → Connectors: pushes to GitHub can then use it.");

    // Tells the two final refusals apart: a token was obtained but no push was accepted, or no
    // account gave a token and the sign-in must be renewed.
    bool got_token = false;
    for (const auto& account : accounts) {
        auto token = co_await context.connectors.refresh_tokens("github", account);
        // An empty token is no sign-in: sending it could only be refused.
        if (!token || token->empty()) continue;
        got_token = true;
        auto pushed = co_await push(context, folder, std::move(*token));
        if (pushed) {
            // The closing period is taken off so that the account can follow in brackets: "...
            // sign-in." becomes "... sign-in (signed in as @acme, the GitHub connector)".
            std::string text = std::move(pushed->text);
            while (!text.empty() && text.back() == '.') text.pop_back();
            pushed->text = text + " (signed in as @" + account + ", the GitHub connector)";
            co_return pushed;
        }
        // A refused sign-in or missing access may differ for the next account. Other failures,
        // such as a remote branch that has moved on, are returned at once.
        if (trying_next_account(pushed.error().message)) continue;
        co_return pushed;
    }
    if (got_token)
        co_return fail(first_error +
                       " Your connected GitHub accounts can't push to it either: the repository may belong to "
                       "someone who hasn't given you access.");
    co_return fail(first_error + " Your connected GitHub account needs connecting again (Settings → Connectors).");
}

asio::awaitable<Result<GitStatus>> run_op(GitContext context, fs::path folder, GitOp op) {
    std::vector<std::string> args13 = {"rev-parse", "--is-inside-work-tree"};
    CO_TRY_LET(test, co_await run(context, folder, std::move(args13)));
    const bool repo = test.ok;
    // Init comes before the repository test because it is meant for a folder without one; do_init
    // itself refuses a folder that has one.
    if (std::holds_alternative<Init>(op)) co_return co_await do_init(context, folder, repo);
    // A folder without a repository is a normal answer with `repo` false and a note, not an error.
    if (!repo) co_return not_a_repository();
    if (std::holds_alternative<Status>(op)) co_return co_await do_status(context, folder);
    if (auto* diff = std::get_if<Diff>(&op)) co_return co_await do_diff(context, folder, std::move(*diff));
    if (auto* log = std::get_if<Log>(&op)) co_return co_await do_log(context, folder, *log);
    if (auto* commit = std::get_if<Commit>(&op)) co_return co_await do_commit(context, folder, std::move(*commit));
    if (auto* branch = std::get_if<NewBranch>(&op))
        co_return co_await do_new_branch(context, folder, std::move(*branch));
    if (auto* remote = std::get_if<AddRemote>(&op))
        co_return co_await do_add_remote(context, folder, std::move(*remote));
    if (std::holds_alternative<Remote>(op)) co_return co_await upstream_state(context, folder);
    // Push: first with git's own sign-in, then with the connected GitHub accounts'.
    auto pushed = co_await push(context, folder, std::nullopt);
    if (pushed || !trying_next_account(pushed.error().message)) co_return pushed;
    co_return co_await push_with_connector_accounts(context, folder, std::move(pushed.error().message));
}

}  // namespace velmoran::project_git
