/*
 * Tests the two steps before a program is started: judging a launch command by its program,
 * arguments and environment, and finding the program's file along a search path. The first is
 * driven by a table that compares the exact sentence of a refusal. The second runs against real
 * files, folders and links in a temporary folder, because the outcome depends on file type and
 * mode. Two of those tests change the working folder or PATH, which belong to the whole process,
 * and put them back before they check results.
 */
#include "proc/program_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"

namespace velmoran::projects {
namespace {

// One sentence per part of the command. They are compared in full, so a change of wording in the
// checks has to be made here too.
constexpr std::string_view kProgram = "Give the program to start, like npx, uvx, docker or a full path.";
constexpr std::string_view kArguments = "Too many or too long arguments.";
constexpr std::string_view kEnvironment = "Environment names are letters, numbers and _ (like API_KEY).";

struct Launch {
    std::string program = "npx";
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

Launch launch(std::string program, std::vector<std::string> arguments = {},
              std::map<std::string, std::string> environment = {}) {
    return {std::move(program), std::move(arguments), std::move(environment)};
}
// The program is one the "plain" case shows to be accepted, so a refusal can only come from the
// arguments; with_environment does the same for the variables.
Launch with_arguments(std::vector<std::string> arguments) {
    return launch("npx", std::move(arguments));
}
Launch with_environment(std::map<std::string, std::string> environment) {
    return launch("npx", {}, std::move(environment));
}

struct CheckCase {
    std::string_view name;
    Launch launch;
    std::string_view refusal;  // empty: accepted
};

// The names must differ, since equal keys would merge in the map: variables(65) gives VAR_0 to
// VAR_64, exactly one over the limit.
std::map<std::string, std::string> variables(std::size_t count) {
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < count; ++i)
        env["VAR_" + std::to_string(i)] = "value";
    return env;
}

TEST(CheckLaunchCommand, RefusesWithTheSentenceOfTheFirstFailingCheck) {
    // Each limit is tried at its last accepted and first refused value: 500 and 501 bytes, 64 and
    // 65 arguments, 4000 and 4001 bytes, 64 and 65 variables. Strings with a NUL are built with an
    // explicit length, as a plain literal would end at the NUL and test "npx" instead. The last
    // two rows break two parts at once and so fix the order: program, then arguments, then
    // environment.
    const CheckCase cases[] = {
        {"plain", launch("npx"), ""},
        {"empty program", launch(""), kProgram},
        {"500 bytes", launch(std::string(500, 'a')), ""},
        {"501 bytes", launch(std::string(501, 'a')), kProgram},
        {"vertical bar", launch("npx|sh"), kProgram},
        {"ampersand", launch("npx&"), kProgram},
        {"semicolon", launch("npx;ls"), kProgram},
        {"dollar", launch("$HOME/x"), kProgram},
        {"less-than", launch("npx<in"), kProgram},
        {"greater-than", launch("npx>out"), kProgram},
        {"backtick", launch("`id`"), kProgram},
        {"line feed", launch("npx\nls"), kProgram},
        {"NUL", launch(std::string("npx\0", 4)), kProgram},
        {"spaces, quotes, percent and a carriage return", launch("/opt/My Tools/\"run\" 100%\r"), ""},
        {"non-ASCII letters", launch("/opt/\xC3\xA9t\xC3\xA9/run"), ""},
        {"64 arguments", with_arguments(std::vector<std::string>(64, "x")), ""},
        {"65 arguments", with_arguments(std::vector<std::string>(65, "x")), kArguments},
        {"argument of 4000 bytes", with_arguments({std::string(4000, 'a')}), ""},
        {"argument of 4001 bytes", with_arguments({std::string(4001, 'a')}), kArguments},
        {"argument with NUL", with_arguments({std::string("a\0b", 3)}), kArguments},
        {"empty argument and metacharacters in arguments", with_arguments({"", "a|b;c&$d"}), ""},
        {"64 variables", with_environment(variables(64)), ""},
        {"65 variables", with_environment(variables(65)), kEnvironment},
        {"empty name", with_environment({{"", "v"}}), kEnvironment},
        {"dash in name", with_environment({{"API-KEY", "v"}}), kEnvironment},
        {"dot in name", with_environment({{"api.key", "v"}}), kEnvironment},
        {"non-ASCII name", with_environment({{"CL\xC3\x89", "v"}}), kEnvironment},
        {"long token name and underscore digit",
         with_environment({{"GITHUB_PERSONAL_ACCESS_TOKEN", "v"}, {"_1", "anything; goes | here"}}), ""},
        {"program before arguments", launch("a|b", std::vector<std::string>(65, "x")), kProgram},
        {"arguments before environment", launch("npx", {std::string(4001, 'a')}, {{"", "v"}}), kArguments},
    };
    for (const auto& c : cases) {
        auto result = check_launch_command(c.launch.program, c.launch.arguments, c.launch.environment);
        if (c.refusal.empty()) {
            // The message is evaluated only when the expectation fails, so error() is read only if
            // there is an error.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        } else {
            // Must be an ASSERT: the next line reads error(), which an accepted command doesn't
            // have.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, c.refusal) << c.name;
        }
    }
}

class FindProgram : public ::testing::Test {
protected:
    // Creates the missing parent folders too. The mode is set by chmod after the write, so the
    // umask has no part in it and 0755 or 0644 is exactly what the search meets.
    void make_file(const std::string& relative, mode_t mode) {
        auto path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        test::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
    }
    // Only joins the names and doesn't look at the disk, so cases can also name entries that don't
    // exist, such as "missing".
    std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

    test::TempDir dir_;
};

TEST_F(FindProgram, TakesTheFirstExecutableRegularFileInPathOrder) {
    make_file("one/tool", 0755);
    make_file("two/tool", 0755);
    make_file("noexec/tool", 0644);
    // A folder usually has execute bits as well, so a search that tested only those would wrongly
    // take this one.
    std::filesystem::create_directories(dir_ / "folder/tool");
    std::filesystem::create_directories(dir_ / "link");
    std::filesystem::create_symlink(at("two/tool"), dir_ / "link/tool");

    struct Case {
        std::string_view name;
        std::string path;
        std::optional<std::string> found;
    };
    // The expected value is the entry joined with the name: the link is reported as link/tool, not
    // as its target, and "one/" gives one/tool without a doubled slash. "::two:" holds three empty
    // entries around the real one.
    const Case cases[] = {
        {"first folder wins", at("one") + ":" + at("two"), at("one/tool")},
        {"later folder when the first lacks it", at("missing") + ":" + at("two"), at("two/tool")},
        {"not executable is skipped", at("noexec") + ":" + at("two"), at("two/tool")},
        {"a folder of that name is skipped", at("folder") + ":" + at("one"), at("one/tool")},
        {"a link to a file counts", at("link"), at("link/tool")},
        {"empty entries are skipped", "::" + at("two") + ":", at("two/tool")},
        {"trailing slash", at("one") + "/", at("one/tool")},
        {"nowhere", at("noexec") + ":" + at("folder"), std::nullopt},
        {"empty path", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_program_on_path("tool", c.path), c.found) << c.name;
}

TEST_F(FindProgram, MakesARelativeFindAbsoluteAndNeverSearchesTheWorkingFolder) {
    make_file("rel/tool", 0755);
    // This file lies directly in the folder that becomes the working folder. If empty entries
    // meant the working folder, as they do for a shell, the ":" search below would find it.
    make_file("tool", 0755);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    auto from_relative_entry = find_program_on_path("tool", "rel");
    auto from_empty_entries = find_program_on_path("tool", ":");
    // The slash makes this a path, resolved against the working folder; the search path given
    // beside it plays no part.
    auto given_relative = find_program_on_path("./rel/tool", at("one"));
    std::filesystem::current_path(previous);

    // The working folder is reported the way getcwd() names it.
    std::string cwd = std::filesystem::canonical(dir_.path()).string();
    EXPECT_EQ(from_relative_entry, cwd + "/rel/tool");
    EXPECT_EQ(from_empty_entries, std::nullopt);
    // The working folder is only put in front; the "./" stays, so the path isn't normalized.
    EXPECT_EQ(given_relative, cwd + "/./rel/tool");
}

TEST_F(FindProgram, TakesAPathAsItIsWithoutSearching) {
    make_file("one/tool", 0755);
    make_file("one/plain", 0644);
    EXPECT_EQ(find_program_on_path(at("one/tool"), "/nowhere"), at("one/tool"));
    // The folder "one" does hold a tool, so a fallback to searching by the last part of the name
    // would show up here.
    EXPECT_EQ(find_program_on_path(at("two/tool"), at("one")), std::nullopt)
        << "missing file, although on PATH";
    EXPECT_EQ(find_program_on_path(at("one/plain"), ""), std::nullopt) << "not executable";
    EXPECT_EQ(find_program_on_path(at("one"), ""), std::nullopt) << "a folder";
}

TEST_F(FindProgram, ReadsThisProcessPathWhenNoneIsGiven) {
    make_file("one/tool", 0755);
    // Copied into a string before the first setenv, because the pointer from getenv may not
    // survive a change of the variable.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", at("one").c_str(), 1);
    auto found = find_program_on_path("tool");
    ::setenv("PATH", (at("one") + ":\xFF").c_str(), 1);
    // The byte FF can't occur in UTF-8. The first entry still holds the tool, so finding nothing
    // shows that the whole value is turned down, not just the bad entry.
    auto not_unicode = find_program_on_path("tool");
    ::unsetenv("PATH");
    // An unset PATH means nothing is found; no default folders are tried in its place.
    auto unset = find_program_on_path("tool");
    ::setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(found, at("one/tool"));
    EXPECT_EQ(not_unicode, std::nullopt);
    EXPECT_EQ(unset, std::nullopt);
}

}  // namespace
}  // namespace velmoran::projects
