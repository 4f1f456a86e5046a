// The git runner against small fake gits first on PATH (what it passes, how it reads, when it ends
// git's tree) and the advice table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "projects/git_runner.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmoran::project_git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeGit : public ::testing::Test {
protected:
    FakeGit() : bin(fs::canonical(temp.path())), path_env("PATH", bin.string() + ":/usr/bin:/bin") {}

    // A `git` in the fake's folder running the shell script `body`.
    void script(const std::string& body) {
        const fs::path file = bin / "git";
        velmoran::test::write_file(file, "#!/bin/sh\n" + body + "\n");
        fs::permissions(file, fs::perms::owner_all);
    }

    Result<GitRun> run(std::vector<std::string> args = {}, std::chrono::milliseconds timeout = 10s,
                       ExtraEnv extra = {}) {
        return run_git_blocking(bin, args, timeout, extra);
    }

    testing::TempDir temp;
    fs::path bin;
    testing::ScopedEnv path_env;
};

TEST_F(FakeGit, ArgumentsEachOneAndTheFixedEnvironmentLast) {
    script(R"sh(for a in "$@"; do printf '[%s]' "$a"; done
printf '\n%s|%s|%s|%s|%s|%s|%s|%s|%s' "$GIT_TERMINAL_PROMPT" "$GIT_PAGER" "$GIT_EDITOR" "${GIT_ASKPASS-unset}" \
  "$SSH_ASKPASS_REQUIRE" "$LC_ALL" "${LANGUAGE-unset}" "$EXTRA" "$(pwd)")sh");
    testing::ScopedEnv language("LANGUAGE", "de");
    auto run_result = run({"log", "a b", "$(x)"}, 10s, {{"EXTRA", "one"}, {"GIT_PAGER", "less"}});
    ASSERT_TRUE(run_result) << run_result.error().message;
    EXPECT_TRUE(run_result->ok);
    EXPECT_EQ(run_result->text, "[-c][core.quotepath=false][-c][color.ui=false][log][a b][$(x)]\n0|cat|true||never|C.UTF-8|unset|one|" +
                                    bin.string());
}

TEST_F(FakeGit, TheTextIsChosenAndDecodedButNeverTrimmed) {
    const struct {
        const char* body;
        GitRun expected;
    } cases[] = {
        {"echo out; echo >&2; exit 1", {false, "out\n"}},
        {"echo out; echo ' err ' >&2; exit 1", {false, " err \n"}},
        {"echo ' out '; echo warning >&2", {true, " out \n"}},
        {"printf 'a\\377b'", {true, "a\uFFFDb"}},
        {"exit 3", {false, ""}},
    };
    for (const auto& c : cases) {
        script(c.body);
        auto result = run();
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(*result, c.expected) << c.body;
    }
}

TEST_F(FakeGit, MissingGitAndAGitThatCannotStart) {
    testing::ScopedEnv empty_path("PATH", bin.string());
    auto missing = run();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kNotInstalledText);
    // Executable but no program the system can start.
    velmoran::test::write_file(bin / "git", "#!/nonexistent/interpreter\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    auto broken = run();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("git couldn't start: ")) << broken.error().message;
}

// Whether any process is still in the group `group`, given a few seconds for the system to reap what
// the kill left (a zombie still answers a signal test).
bool group_alive(pid_t group) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(-group, 0) == 0) {
        if (std::chrono::steady_clock::now() > until) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(FakeGit, ATimeOutEndsTheWholeTree) {
    const fs::path pid_file = bin / "pid";
    script("echo $$ > '" + pid_file.string() + "'; sleep 60 & sleep 60; wait");
    const auto started = std::chrono::steady_clock::now();
    auto result = run({}, 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kTooLongText);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::ifstream in(pid_file);
    pid_t group = 0;
    in >> group;
    ASSERT_GT(group, 0);
    EXPECT_FALSE(group_alive(group));
}

TEST_F(FakeGit, PipesHeldByABackgroundedChildDoNotHoldTheRun) {
    // Like an ssh ControlPersist master: git exits, its child keeps stderr open.
    script("echo done; (sleep 30 >&2 &) ; exit 0");
    const auto started = std::chrono::steady_clock::now();
    auto result = run({}, 20s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (GitRun{true, "done\n"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(GitAdvice, RulesInOrder) {
    const std::string name_text =
        "Git doesn't know your name yet. In a terminal, run: git config --global user.name \"Your Name\" and git "
        "config --global user.email you@example.com, then commit again.";
    const struct {
        std::string text;
        std::string answer;
    } cases[] = {
        {"fatal: could not read Username for 'https://x': terminal prompts disabled", std::string(kSignInText)},
        {"Authentication failed\n ! [rejected] main -> main (fetch first)", std::string(kSignInText)},
        {"git@host: Permission denied (publickey).", std::string(kSignInText)},
        {" ! [rejected] main -> main (non-fast-forward)", std::string(kBehindText)},
        {"Updates were rejected because the remote contains work", std::string(kBehindText)},
        {"rejected: hook said no", "rejected: hook said no"},
        {"*** Please tell me who you are.", name_text},
        {"fatal: unable to auto-detect email address (got 'x'): set user.email", name_text},
        {"On branch main\nnothing to commit, working tree clean\n", "There is nothing to commit: no files changed since the last commit."},
        {"fatal: a branch named 'x' already exists", "A branch with that name already exists."},
        {"AUTHENTICATION FAILED", "AUTHENTICATION FAILED"},
        {"  \n\t ", ""},
        {"", ""},
        {"\n  fatal: something else  \n", "fatal: something else"},
    };
    for (const auto& c : cases) EXPECT_EQ(explain_git_error(c.text), c.answer) << c.text;
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "é";
    for (int i = 0; i < 1000; ++i) long_text += "z";
    std::string first_600;
    for (int i = 0; i < 600; ++i) first_600 += "é";
    EXPECT_EQ(explain_git_error("  " + long_text), first_600);
}

}  // namespace
}  // namespace velmoran::project_git
