// Push and its retry with the connected GitHub accounts' tokens, end to end: a smart-HTTP peer with
// git's http-backend behind a token check stands in for GitHub, a recording wrapper stands first on
// PATH in front of the real git, and a test source holds the accounts and their tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/white_space.h"
#include "projects/git_support.h"
#include "support/peer.h"

namespace velmoran::projects::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, not as an error, so a search that expects
// no match also passes on a missing file.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The arguments are taken by value because they are kept in the coroutine's frame: an awaitable
// starts running only when awaited, and references could by then point at values that are gone.
asio::awaitable<Result<std::string>> token_of(std::map<std::string, std::string> tokens,
                                              std::shared_ptr<std::vector<std::string>> asked, std::string account) {
    // Noted before the lookup, so an account without a token counts as asked too.
    asked->push_back(account);
    auto found = tokens.find(account);
    if (found == tokens.end()) co_return fail("GitHub needs to be connected again (Settings → Connectors).");
    co_return found->second;
}

class GitPush : public GitTree {
protected:
    GitPush()
        : bin(root / "bin"), temp_folder(root / "tmp"), repos(root / "repos"),
          path_env("PATH", bin.string() + ":" + std::string(std::getenv("PATH"))) {
        fs::create_directories(bin);
        fs::create_directories(temp_folder);
        fs::create_directories(repos / "team-b");
        // Records every argument list and whether the hooks folder exists during the run; hangs a
        // push with a token when asked to.
        put(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root / "args.log").string() +
                             "'\nif [ -n \"$GIT_CONFIG_VALUE_1\" ] && [ -d \"$GIT_CONFIG_VALUE_1\" ]; then echo hooks-there >> '" +
                             (root / "args.log").string() + "'; fi\nif [ -n \"$GIT_CONFIG_COUNT\" ] && [ -e '" +
                             (root / "hang").string() + "' ]; then exec sleep 60; fi\nexec /usr/bin/git \"$@\"\n");
        // The wrapper needs its execute bit to be run from PATH. It ends in /usr/bin/git by full
        // path, since a lookup of plain `git` would find the wrapper again.
        fs::permissions(bin / "git", fs::perms::owner_all);
        sh("git init -q --bare " + quoted(repos / "team-b" / "repo.git"));
        peer = testing::PeerProcess::start({"/usr/bin/python3", std::string(VELMORAN_TEST_PEERS) + "/git_http_peer.py",
                                            "--root", repos.string(), "--token", "tok-B", "--token", "tok-a",
                                            "--log", (root / "peer.log").string()},
                                           root / "peer.err");
        origin = "http://127.0.0.1:" + std::string(white_space::trim(peer->first_line())) + "/";
        repository_with_commit(project);
        git(project, "remote add origin " + origin + "team-b/repo.git");
    }

    // The context treats the peer's origin as GitHub's. Its connectors hold copies of the accounts
    // and tokens, so they don't depend on the caller's temporaries.
    project_git::GitContext context_with(std::vector<project_git::Connection> connections,
                                         std::map<std::string, std::string> tokens) {
        project_git::GitContext c = context();
        c.github_origin = origin;
        c.temp_folder = temp_folder;
        c.connectors.load_connections = [connections]() -> Result<std::vector<project_git::Connection>> {
            return connections;
        };
        // The capture copies the shared pointer, not the list: what a push asks for shows up in
        // the fixture's `asked`.
        c.connectors.refresh_tokens = [tokens, asked = asked](std::string id, std::string account) {
            EXPECT_EQ(id, "github");
            return token_of(tokens, asked, std::move(account));
        };
        return c;
    }

    Result<project_git::GitStatus> push(const project_git::GitContext& c) {
        return await(project_git::run_op(c, project, project_git::Push{}));
    }

    bool hooks_folders_left() {
        for (const auto& entry : fs::directory_iterator(temp_folder))
            if (entry.path().filename().string().starts_with("velmoran-no-hooks-")) return true;
        return false;
    }

    // Members are initialized in this order, and `path_env` is built from `bin`, so `bin` has to
    // stay ahead of it.
    fs::path bin, temp_folder, repos;
    testing::ScopedEnv path_env;
    std::unique_ptr<testing::PeerProcess> peer;
    std::string origin;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
};

// The owner in the remote's address is "team-b". The account that matches it comes last and
// differs in case, so asking it first shows a sort by owner, not list order. The entry of the
// service "other" has the exact name and "enterprise-b" has a host of its own; neither may be
// asked.
const std::vector<project_git::Connection> kAccounts = {
    {"github", "team-a", std::nullopt},
    {"github", "enterprise-b", std::string("ghe.example")},
    {"other", "team-b", std::nullopt},
    {"github", "Team-B", std::nullopt},
};

TEST_F(GitPush, TheOwnersAccountIsTriedFirstAndTheTokenGoesNowhereElse) {
    // A hook that would leave a mark if it ran.
    put(project / ".git" / "hooks" / "pre-push", "#!/bin/sh\ntouch '" + (root / "hook-ran").string() + "'\n");
    // Git skips a hook that isn't executable, and the check for its mark would then prove nothing.
    fs::permissions(project / ".git" / "hooks" / "pre-push", fs::perms::owner_all);
    auto pushed = push(context_with(kAccounts, {{"team-a", "tok-a"}, {"Team-B", "tok-B"}}));
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->text,
              "Pushed main to origin. The repository's git hooks didn't run: it was pushed with the GitHub "
              "connector's sign-in (signed in as @Team-B, the GitHub connector)");
    EXPECT_EQ(pushed->ahead, 0u);
    EXPECT_EQ(pushed->remote_url, origin + "team-b/repo.git");
    // "team-a" has a token as well, but the first account's success ends the retry before it is
    // asked.
    EXPECT_EQ(*asked, std::vector<std::string>{"Team-B"});
    EXPECT_FALSE(fs::exists(root / "hook-ran"));
    EXPECT_FALSE(hooks_folders_left());
    // The wrapper writes this only if the folder existed while git ran. Together with the check
    // above, it shows that the folder was made and then removed.
    EXPECT_NE(slurp(root / "args.log").find("hooks-there"), std::string::npos);
    EXPECT_NE(slurp(root / "peer.log").find("ok tok-B"), std::string::npos);

    // HTTP basic sign-in carries user and token as one base64 text, which a search for the plain
    // token would miss.
    const std::string encoded = base64::encode("x-access-token:tok-B");
    for (const fs::path& where : {root / "args.log", project / ".git" / "config"}) {
        const std::string text = slurp(where);
        EXPECT_EQ(text.find("tok-B"), std::string::npos) << where;
        EXPECT_EQ(text.find(encoded), std::string::npos) << where;
    }
    // These trees are walked instead of `root`, because the peer's log there does contain the
    // token.
    for (const fs::path& tree : {project, temp_folder, home})
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            const std::string text = slurp(entry.path());
            EXPECT_EQ(text.find("tok-B"), std::string::npos) << entry.path();
            EXPECT_EQ(text.find(encoded), std::string::npos) << entry.path();
        }
}

// No case gets a push through, so each starts with the same unpushed commit. `asked` runs on
// across the cases: the first two add nothing, as they have no account for this host, and the last
// two add both accounts each, which makes four entries.
TEST_F(GitPush, RetryEndings) {
    const std::string first(project_git::kSignInText);
    struct Case {
        std::vector<project_git::Connection> connections;
        std::map<std::string, std::string> tokens;
        std::string error;
    };
    const Case cases[] = {
        {{}, {}, first + " Or connect your GitHub account in Settings → Connectors: pushes to GitHub can then use it."},
        {{{"github", "x", std::string("ghe.example")}}, {{"x", "tok-B"}},
         first + " Or connect your GitHub account in Settings → Connectors: pushes to GitHub can then use it."},
        {kAccounts, {}, first + " Your connected GitHub account needs connecting again (Settings → Connectors)."},
        {kAccounts, {{"team-a", "wrong"}, {"Team-B", "also-wrong"}},
         first + " Your connected GitHub accounts can't push to it either: the repository may belong to someone "
                 "who hasn't given you access."},
    };
    for (const auto& c : cases) {
        auto pushed = push(context_with(c.connections, c.tokens));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().message, c.error);
        EXPECT_FALSE(hooks_folders_left());
    }
    // Both accounts were asked in the owner-first order.
    EXPECT_EQ(*asked, (std::vector<std::string>{"Team-B", "team-a", "Team-B", "team-a"}));
}

// The refusal here is about history, not access, so another account would meet it too: "team-a"
// has a token but must not be asked.
TEST_F(GitPush, ANonFastForwardStopsTheRetry) {
    const fs::path other = root / "other";
    // This repository's own commit reaches the remote first, leaving the project's main without a
    // commit that the remote has.
    repository_with_commit(other, "b.txt");
    git(other, "remote add origin " + origin + "team-b/repo.git");
    {
        auto c = context_with(kAccounts, {{"Team-B", "tok-B"}});
        auto pushed = await(project_git::run_op(c, other, project_git::Push{}));
        ASSERT_TRUE(pushed) << pushed.error().message;
    }
    // The push from `other` asked "Team-B" too; without this the list would hold it twice.
    asked->clear();
    auto pushed = push(context_with(kAccounts, {{"team-a", "tok-a"}, {"Team-B", "tok-B"}}));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, project_git::kBehindText);
    EXPECT_EQ(*asked, std::vector<std::string>{"Team-B"});
    EXPECT_FALSE(hooks_folders_left());
}

TEST_F(GitPush, ATimedOutPushWithATokenLeavesNoHooksFolder) {
    // The wrapper hangs only when GIT_CONFIG_COUNT is set as well, so git runs without that
    // setting still go through. The sleep of 60 seconds far outlasts the 2 second limit.
    put(root / "hang", "");
    auto c = context_with(kAccounts, {{"Team-B", "tok-B"}});
    c.push_timeout = 2s;
    auto pushed = push(c);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, project_git::kTooLongText);
    EXPECT_FALSE(hooks_folders_left());
}

TEST_F(GitPush, AnAddressOfAnotherFormIsNotRetried) {
    git(project, "remote set-url origin git@nohost.invalid:team-b/repo.git");
    // Git appends the host and remote command to this line, where the script ignores them. It
    // prints a refusal like ssh's and exits with 255, ssh's own error code, so no host is
    // contacted.
    testing::ScopedEnv ssh("GIT_SSH_COMMAND", "sh -c 'echo \"git@nohost: Permission denied (publickey).\" >&2; exit 255' --");
    auto pushed = push(context_with(kAccounts, {{"Team-B", "tok-B"}}));
    ASSERT_FALSE(pushed);
    // The bare text, without the advice on connectors that RetryEndings expects after it: a token
    // can't help with an ssh address.
    EXPECT_EQ(pushed.error().message, project_git::kSignInText);
    EXPECT_TRUE(asked->empty());
}

}  // namespace
}  // namespace velmoran::projects::test
