// The git operations through project_git on the headless app, against the real git in temporary
// repositories: answers compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "projects/git_support.h"

namespace velmoran::projects::test {
namespace {

using GitOps = GitTree;

const std::string kNotRepo = R"({"repo":false,"note":"This folder isn't a git repository."})";

TEST_F(GitOps, OutsideARepositoryEveryOpButInitAnswersNotARepository) {
    const std::string id = open();
    for (const char* o : {R"({"op":"status"})", R"({"op":"diff"})", R"({"op":"log"})",
                          R"({"op":"commit","message":"m","paths":[]})", R"({"op":"newBranch","name":"x"})",
                          R"({"op":"addRemote","url":"https://github.com/a/b.git"})", R"({"op":"remote"})",
                          R"({"op":"push"})"})
        EXPECT_EQ(op(id, o), kNotRepo) << o;
    EXPECT_EQ(op(id, R"({"op":"init"})"),
              R"({"repo":true,"branch":"main","text":"Started a git repository on the branch main."})");
    EXPECT_EQ(op(id, R"({"op":"init"})"), "rejected: This folder is already a git repository.");
    put(project / "n.txt", "x");
    EXPECT_EQ(op(id, R"({"op":"status"})"), R"({"repo":true,"branch":"No commits yet on main","changed":["?? n.txt"]})");
}

TEST_F(GitOps, InitInsideAnotherWorkTreeIsRefused) {
    repository_with_commit(project);
    fs::create_directories(project / "inner");
    const std::string id = open(project / "inner");
    EXPECT_EQ(op(id, R"({"op":"init"})"), "rejected: This folder is already a git repository.");
}

TEST_F(GitOps, StatusListsEveryUntrackedFileAndNonAsciiNamesUnquoted) {
    repository_with_commit(project);
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"status"})"), R"({"repo":true,"branch":"main"})");
    put(project / "d" / "x.txt", "x");
    put(project / "d" / "y.txt", "y");
    put(project / "naïve.txt", "z");
    put(project / "a.txt", "changed\n");
    EXPECT_EQ(op(id, R"({"op":"status"})"),
              R"({"repo":true,"branch":"main","changed":[" M a.txt","?? d/x.txt","?? d/y.txt","?? naïve.txt"]})");
}

TEST_F(GitOps, DiffOfTheTreeOfAPathAndBeforeTheFirstCommit) {
    fs::create_directories(project);
    git(project, "init -q -b main");
    put(project / "new.txt", "n");
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"diff"})"), R"({"repo":true,"text":"No commits yet. New files:\n?? new.txt\n"})");
    git(project, "add -A");
    git(project, "commit -q -m first");
    put(project / "new.txt", "m\n");
    put(project / "b" / "other.txt", "o");
    git(project, "add -A");
    git(project, "commit -q -m second");
    put(project / "new.txt", "k\n");
    put(project / "b" / "other.txt", "p");
    const std::string whole = op(id, R"({"op":"diff"})");
    EXPECT_NE(whole.find("new.txt"), std::string::npos) << whole;
    EXPECT_NE(whole.find("other.txt"), std::string::npos) << whole;
    // Blank and folder-itself paths diff the whole tree; git refuses an empty pathspec.
    for (const char* path : {"\"   \"", "\".\"", "\"./\"", "null"})
        EXPECT_EQ(op(id, std::string(R"({"op":"diff","path":)") + path + "}"), whole) << path;
    const std::string one = op(id, R"({"op":"diff","path":"b/other.txt"})");
    EXPECT_EQ(one.find("new.txt"), std::string::npos) << one;
    EXPECT_NE(one.find("other.txt"), std::string::npos) << one;
    EXPECT_EQ(op(id, R"({"op":"diff","path":"../x"})").rfind("rejected: ", 0), 0u);
}

TEST_F(GitOps, DiffIsCutPastItsLimitOnACharacterBoundary) {
    project_git::GitContext c = context();
    repository_with_commit(project, "big.txt");
    // The header of a one-line change's diff is fixed for a given name and content length, so the
    // size of the whole diff can be aimed at exactly.
    auto diff_of = [&](std::size_t line_bytes, char fill) {
        put(project / "big.txt", std::string(line_bytes, fill) + "\n");
        auto status = await(project_git::run_op(c, project, project_git::Diff{}));
        EXPECT_TRUE(status.has_value());
        return status ? status->text : std::string();
    };
    const std::string probe = diff_of(1000, 'x');
    const std::size_t overhead = probe.size() - 1000;
    EXPECT_EQ(diff_of(project_git::kMaxDiffBytes - overhead, 'x').size(), project_git::kMaxDiffBytes);
    const std::string cut = diff_of(project_git::kMaxDiffBytes - overhead + 1, 'x');
    EXPECT_EQ(cut.size(), project_git::kMaxDiffBytes + std::string("\n… (diff cut)").size());
    EXPECT_TRUE(cut.ends_with("\n… (diff cut)"));
    // Two-byte letters: the cut moves back to the start of the letter it would split.
    std::string letters;
    for (int i = 0; i < 300000; ++i) letters += "é";
    put(project / "big.txt", letters);
    auto status = await(project_git::run_op(c, project, project_git::Diff{}));
    ASSERT_TRUE(status.has_value());
    const std::string body = status->text.substr(0, status->text.size() - std::string("\n… (diff cut)").size());
    EXPECT_LE(body.size(), project_git::kMaxDiffBytes);
    EXPECT_GT(body.size(), project_git::kMaxDiffBytes - 2);
    EXPECT_TRUE(utf8::is_valid(status->text));
}

TEST_F(GitOps, LogCountsAndCommits) {
    fs::create_directories(project);
    git(project, "init -q -b main");
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"log"})"), R"({"repo":true,"text":"No commits yet."})");
    EXPECT_EQ(op(id, R"({"op":"commit","message":"   ","paths":[]})"), "rejected: Give a commit message.");
    EXPECT_EQ(op(id, R"({"op":"commit","message":")" + std::string(5001, 'm') + R"(","paths":[]})"),
              "rejected: Give a commit message.");
    EXPECT_EQ(op(id, R"({"op":"commit","message":"m","paths":["."]})"), "rejected: Give file paths inside the project.");
    EXPECT_EQ(op(id, R"({"op":"commit","message":"m","paths":[]})"),
              "rejected: There is nothing to commit: no files changed since the last commit.");
    sh("cd " + quoted(project) + " && for i in $(seq 51); do git commit -q --allow-empty -m c$i || exit 1; done");
    auto lines = [&](const std::string& count) {
        auto reply = json::parse(op(id, R"({"op":"log")" + count + "}"));
        const std::string text = reply ? reply->get("text")->as_string() : "";
        return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    };
    EXPECT_EQ(lines(""), 15);
    EXPECT_EQ(lines(R"(,"count":null)"), 15);
    EXPECT_EQ(lines(R"(,"count":0)"), 1);
    EXPECT_EQ(lines(R"(,"count":7)"), 7);
    EXPECT_EQ(lines(R"(,"count":500)"), 50);

    put(project / "a.txt", "a");
    put(project / "b.txt", "b");
    const std::string reply = op(id, R"({"op":"commit","message":"  only a  ","paths":["a.txt"]})");
    EXPECT_TRUE(reply.starts_with(R"({"repo":true,"text":"Committed )")) << reply;
    EXPECT_TRUE(reply.ends_with(R"( only a"})")) << reply;
    EXPECT_EQ(op(id, R"({"op":"status"})"), R"({"repo":true,"branch":"main","changed":["?? b.txt"]})");
    EXPECT_TRUE(op(id, R"({"op":"commit","message":"rest","paths":[]})").ends_with(R"( rest"})"));
    EXPECT_EQ(op(id, R"({"op":"status"})"), R"({"repo":true,"branch":"main"})");
}

TEST_F(GitOps, BranchNamesAndNewBranches) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {{"fix-login", true}, {"feature/x_1.2", true}, {"-x", false},   {".hidden", false},
                 {"a..b", false},     {"a@{b", false},         {"main.lock", false}, {"feature/", false},
                 {"naïve", false},    {"", false},             {"a b", false}};
    for (const auto& c : cases) EXPECT_EQ(project_git::valid_branch_name(c.name), c.valid) << c.name;
    EXPECT_TRUE(project_git::valid_branch_name(std::string(100, 'b')));
    EXPECT_FALSE(project_git::valid_branch_name(std::string(101, 'b')));

    repository_with_commit(project);
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"newBranch","name":" fix-login "})"),
              R"({"repo":true,"branch":"fix-login","text":"Switched to a new branch fix-login"})");
    EXPECT_EQ(op(id, R"({"op":"newBranch","name":"fix-login"})"), "rejected: A branch with that name already exists.");
    EXPECT_EQ(op(id, R"({"op":"newBranch","name":"a..b"})"),
              R"(rejected: Give a branch name like "fix-login" (letters, numbers, - _ . /).)");
}

TEST_F(GitOps, RemoteAddressesAndTheirUserInformation) {
    const struct {
        const char* address;
        bool valid;
    } cases[] = {{"https://github.com/owner/name.git", true},
                 {"git@github.com:owner/name.git", true},
                 {"ssh://git@host.example/owner/name.git", true},
                 {"http://github.com/owner/name.git", false},
                 {"/home/me/repo.git", false},
                 {"https://github.com/owner/my repo", false},
                 {"https:///x", false},
                 {"https://-x/y", false},
                 {"https://host", false},
                 {"ssh://-oProxyCommand=x/y", false},
                 {"-x@host:path", false},
                 {"git@host:", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(project_git::valid_remote_address(c.address), c.valid) << c.address;
    EXPECT_FALSE(project_git::valid_remote_address("https://h/" + std::string(291, 'a')));
    EXPECT_TRUE(project_git::valid_remote_address("https://h/" + std::string(290, 'a')));

    const struct {
        const char* raw;
        const char* shown;
    } shown[] = {{"https://user:tok@github.com/o/n.git", "https://github.com/o/n.git"},
                 {"https://tok@github.com/o/n.git", "https://github.com/o/n.git"},
                 {"ssh://git:pw@host/o/n.git", "ssh://host/o/n.git"},
                 {"git@github.com:o/n.git", "git@github.com:o/n.git"},
                 {"https://github.com/o/a@b", "https://github.com/o/a@b"}};
    for (const auto& c : shown) EXPECT_EQ(project_git::without_user_info(c.raw), c.shown) << c.raw;
}

TEST_F(GitOps, AddRemoteAndTheRemoteState) {
    repository_with_commit(project);
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"remote"})"),
              R"({"repo":true,"branch":"main","note":"This repository has no remote to push to yet."})");
    EXPECT_EQ(op(id, R"({"op":"addRemote","url":"/tmp/x"})"),
              "rejected: Give the repository's address, like https://github.com/owner/name.git.");
    git(project, "remote add upstream https://example.com/u/x.git");
    EXPECT_EQ(op(id, R"({"op":"remote"})"),
              R"({"repo":true,"branch":"main","remote":"upstream","remoteUrl":"https://example.com/u/x.git","ahead":1})");
    EXPECT_EQ(op(id, R"({"op":"addRemote","url":" https://me:secret@github.com/o/n.git "})"),
              R"({"repo":true,"branch":"main","text":"Added the remote origin: https://me:secret@github.com/o/n.git","remote":"origin","remoteUrl":"https://github.com/o/n.git","ahead":1})");
    EXPECT_EQ(op(id, R"({"op":"addRemote","url":"https://github.com/o/other.git"})"),
              "rejected: This repository already has the remote origin: https://github.com/o/n.git");

    // With an upstream, ahead counts against it.
    const fs::path bare = root / "bare.git";
    sh("git init -q --bare " + quoted(bare));
    git(project, "remote set-url origin " + quoted(bare));
    EXPECT_EQ(op(id, R"({"op":"push"})"),
              R"({"repo":true,"branch":"main","text":"Pushed main to origin.","remote":"origin","remoteUrl":")" +
                  bare.string() + R"(","ahead":0})");
    git(project, "commit -q --allow-empty -m two");
    EXPECT_EQ(op(id, R"({"op":"remote"})"),
              R"({"repo":true,"branch":"main","remote":"origin","remoteUrl":")" + bare.string() +
                  R"(","upstream":"origin/main","ahead":1})");

    git(project, "checkout -q --detach");
    EXPECT_EQ(op(id, R"({"op":"remote"})"),
              R"({"repo":true,"note":"No branch is checked out (a detached HEAD): nothing to push."})");
    EXPECT_EQ(op(id, R"({"op":"push"})"), "rejected: No branch is checked out (a detached HEAD): nothing to push.");
}

TEST_F(GitOps, APushTheRemoteRefusesAsNonFastForwardGetsTheAdvice) {
    const fs::path bare = root / "bare.git";
    sh("git init -q --bare " + quoted(bare));
    repository_with_commit(project);
    git(project, "remote add origin " + quoted(bare));
    const fs::path other = root / "other";
    repository_with_commit(other, "b.txt");
    git(other, "remote add origin " + quoted(bare));
    git(other, "push -q origin main");
    const std::string id = open();
    EXPECT_EQ(op(id, R"({"op":"push"})"), "rejected: " + std::string(project_git::kBehindText));
}

TEST_F(GitOps, TheReaderRefusesBadOperations) {
    repository_with_commit(project);
    const std::string id = open();
    const std::string unknown = op(id, R"({"op":"pull"})");
    EXPECT_NE(unknown.find("`status`, `diff`, `log`, `commit`, `newBranch`, `remote`, `push`, `init`, `addRemote`"),
              std::string::npos)
        << unknown;
    for (const char* bad : {R"({"op":"commit","message":"m"})", R"({"op":"commit","message":"m","paths":null})",
                            R"({"op":"log","count":-1})", R"({"op":"log","count":4294967296})",
                            R"({"op":"log","count":1.5})", R"({"op":"newBranch"})"})
        EXPECT_EQ(op(id, bad).rfind("rejected: ", 0), 0u) << bad;
}

}  // namespace
}  // namespace velmoran::projects::test
