// git_support.h: git repositories in /tmp for the git tests, with a home folder of their own and no
// system configuration, and shell helpers that prepare them with the real git.
#pragma once
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "projects/git.h"
#include "projects/support.h"
#include "support/scoped_env.h"

namespace velmoran::projects::test {

// Runs a shell line (test set-up only) and fails the test when it does not succeed.
inline void sh(const std::string& line) {
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

inline std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

class GitTree : public ProjectTree {
protected:
    GitTree()
        : home(fs::canonical(home_dir.path())),
          home_env("HOME", home.string()),
          nosystem("GIT_CONFIG_NOSYSTEM", "1"),
          global("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()),
          author("GIT_AUTHOR_NAME", "Ada"),
          author_mail("GIT_AUTHOR_EMAIL", "ada@example.com"),
          committer("GIT_COMMITTER_NAME", "Ada"),
          committer_mail("GIT_COMMITTER_EMAIL", "ada@example.com") {}

    // `git -C folder` with the rest of the line.
    void git(const fs::path& folder, const std::string& rest) { sh("git -C " + quoted(folder) + " " + rest + " >/dev/null 2>&1"); }

    // A repository on main with one commit of `name`.
    void repository_with_commit(const fs::path& folder, const std::string& name = "a.txt") {
        fs::create_directories(folder);
        git(folder, "init -q -b main");
        put(folder / name, "one\n");
        git(folder, "add -A");
        git(folder, "commit -q -m first");
    }

    // The reply of project_git for `op` (a JSON object).
    std::string op(const std::string& id, const std::string& op_json) { return call("project_git", id, "\"op\":" + op_json); }

    // A library call run on the app's runtime to its end.
    template <class T>
    T await(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(app.app().runtime().executor(), std::move(work), boost::asio::use_future).get();
    }

    project_git::GitContext context() {
        project_git::GitContext c;
        c.runtime = &app.app().runtime();
        return c;
    }

    testing::TempDir home_dir;
    fs::path home;
    testing::ScopedEnv home_env, nosystem, global, author, author_mail, committer, committer_mail;
};

}  // namespace velmoran::projects::test
