// Ignore rules: the pattern matcher's own cases, a generated corpus held against git check-ignore on
// the same tree, and the ".ignore" files git doesn't read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "projects/ignore.h"
#include "support/files.h"

namespace velmoran::projects {
namespace {

namespace fs = std::filesystem;
using velmoran::test::read_file;
using velmoran::test::write_file;

// Checks ignore rules at three levels: wildmatch on bare strings, a parsed IgnoreFile on paths,
// and an IgnoreStack that reads rule files from real folders. The early tests are tables with one
// expected answer a row. The corpus test writes random trees and patterns, asks git about each
// path, and requires path_ignored to give the same answer. One seeded generator is passed by
// reference through all the random helpers, so each draw shifts those after it: adding, removing
// or moving one changes the rest of the corpus.
TEST(IgnoreMatch, WildcardsFollowGit) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "d/a.txt", false},
        {"?", "a", true},
        {"?", "/", false},
        {"a?c", "abc", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[^a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[[:digit:]]z", "7z", true},
        {"[[:digit:]]z", "az", false},
        {"[[:bogus:]]", "a", false},
        {"**/foo", "foo", true},
        {"**/foo", "a/b/foo", true},
        {"foo/**", "foo/a/b", true},
        {"foo/**", "foo", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a**b", "a/b", false},
        {"a**b", "axxb", true},
        {"a/*/b", "a/x/b", true},
        {"a/*/b", "a/x/y/b", false},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"abc\\", "abc", false},
        {"*a*a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
        {"Foo", "foo", false},
        {"*", "", true},
        {"[a-]", "-", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(IgnoreFileSyntax, CommentsEscapesSpacesAndNegation) {
    // The "trail" line loses its plain trailing spaces, but the escaped space after "esc" belongs
    // to the name. The last line ends in a carriage return, which must not become part of the
    // pattern.
    const IgnoreFile file = IgnoreFile::parse(
        "# a comment\n"
        "\\#hash\n"
        "trail   \n"
        "esc\\ \n"
        "*.log\n"
        "!keep.log\n"
        "out/\n"
        "/top\n"
        "mid/deep\n"
        "crlf\r\n");
    struct Case {
        std::string_view path;
        bool dir;
        Verdict verdict;
    };
    // None means that no pattern spoke, which differs from Included, where a negation did.
    // "keep.log" meets both "*.log" and the later "!keep.log", and the last match decides. "*.log"
    // has no slash and so applies at any depth, whereas "/top" and "mid/deep" are tied to the
    // folder of the file. "out/" matches only when the path is said to be a folder.
    const Case cases[] = {
        {"# a comment", false, Verdict::None}, {"#hash", false, Verdict::Ignored},
        {"trail", false, Verdict::Ignored},    {"trail   ", false, Verdict::None},
        {"esc ", false, Verdict::Ignored},     {"esc", false, Verdict::None},
        {"x/a.log", false, Verdict::Ignored},  {"keep.log", false, Verdict::Included},
        {"out", true, Verdict::Ignored},       {"out", false, Verdict::None},
        {"top", false, Verdict::Ignored},      {"x/top", false, Verdict::None},
        {"mid/deep", false, Verdict::Ignored}, {"x/mid/deep", false, Verdict::None},
        {"crlf", false, Verdict::Ignored},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file.match(c.path, c.dir), c.verdict) << c.path;
}

// Git doesn't read ".ignore": a folder's ".ignore" outranks its ".gitignore", and a deeper folder's
// files outrank those above.
TEST(IgnoreStackRules, DotIgnoreOutranksGitignoreOfItsFolder) {
    testing::TempDir temp;
    const fs::path top = temp.path();
    fs::create_directories(top / "sub");
    write_file(top / ".gitignore", "*.log\nsecret/\n");
    write_file(top / ".ignore", "!keep.log\n*.tmp\n");
    write_file(top / "sub" / ".gitignore", "!again.log\n");
    fs::create_directories(top / "secret");
    IgnoreStack stack(top, top, {});
    struct Case {
        std::string_view path;
        bool dir, ignored;
    };
    // "secret/x" matches no pattern itself and is ignored because its folder is. "sub/keep.log" is
    // let through by the top ".ignore", as nothing in sub speaks of it, and "sub/again.log" by the
    // deeper ".gitignore", which overrides "*.log" from above.
    const Case cases[] = {
        {"a.log", false, true},          {"keep.log", false, false},     {"x.tmp", false, true},
        {"sub/again.log", false, false}, {"sub/other.log", false, true}, {"secret", true, true},
        {"secret/x", false, true},       {"sub/keep.log", false, false}, {"plain", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stack.path_ignored(c.path, c.dir), c.ignored) << c.path;
}

TEST(IgnoreStackRules, ParentFilesOnlyInsideTheWorkTree) {
    testing::TempDir temp;
    // Resolved first, so that the expected paths contain no link and compare equal even where the
    // answer has links resolved.
    const fs::path outer = fs::canonical(temp.path());
    fs::create_directories(outer / "plain" / "proj");
    write_file(outer / "plain" / ".gitignore", "*\n");
    // No ".git" was made above this folder, so it is its own top and the "*" rule in its parent
    // has no say.
    EXPECT_EQ(ignore_top(outer / "plain" / "proj"), outer / "plain" / "proj");
    fs::create_directories(outer / "repo" / ".git");
    fs::create_directories(outer / "repo" / "proj");
    EXPECT_EQ(ignore_top(outer / "repo" / "proj"), outer / "repo");
    // The same question is asked again after an inner ".git" appears: the nearest work tree wins
    // over the one around it.
    fs::create_directories(outer / "repo" / "proj" / ".git");
    EXPECT_EQ(ignore_top(outer / "repo" / "proj"), outer / "repo" / "proj");
}

// ---- the corpus held against git --------------------------------------------------------------

const std::vector<std::string_view> kNames = {"foo", "bar", "foo.txt", "bar.c",  "x.o", "build", "Doc",
                                              "doc", "a b", "lib",     "test_1", "#h",  "!n",    "deep"};
// Chosen to hit or narrowly miss kNames: "d?c" matches "doc" but not "Doc", and "\#h" and "\!n"
// need their backslash to reach names that would otherwise read as a comment or a negation.
const std::vector<std::string_view> kPieces = {"foo",    "bar",    "*.txt", "*.o",          "*",      "?",
                                               "[a-c]*", "[!f]oo", "**",    "foo*",         "d?c",    "Doc",
                                               "lib",    "*.c",    "b*",    "deep",         "test_?", "\\#h",
                                               "\\!n",   "a\\ b",  "a b",   "[[:upper:]]*", "x.[oc]"};

std::string random_pattern(std::mt19937& rng) {
    // Copies the chosen view into a string, so that the pieces can be joined with +.
    auto pick = [&](const auto& list) { return std::string(list[rng() % list.size()]); };
    std::string pattern;
    const unsigned shape = rng() % 10;
    if (shape < 4) {
        pattern = pick(kPieces);
    } else if (shape < 6) {
        pattern = pick(kPieces) + "/" + pick(kPieces);
    } else if (shape < 7) {
        pattern = "**/" + pick(kPieces);
    } else if (shape < 8) {
        pattern = pick(kPieces) + "/**";
    } else if (shape < 9) {
        pattern = pick(kPieces) + "/**/" + pick(kPieces);
    } else {
        pattern = "/" + pick(kPieces);
    }
    // The three extras are drawn independently, so "lib" can end up as "!lib/  ". The spaces go on
    // last, which means a parser has to strip them before it can see the slash that marks a folder
    // pattern.
    if (rng() % 4 == 0) pattern += "/";
    if (rng() % 5 == 0) pattern = "!" + pattern;
    if (rng() % 12 == 0) pattern += "  ";
    return pattern;
}

// Both members hold the same names; paths keeps the order of creation, so a folder comes before
// what is in it.
struct Tree {
    std::vector<std::string> paths;  // every file and folder, relative, "/"-joined
    std::map<std::string, bool> is_dir;
};

// Makes 40 walks of one to four names down from the top, where the last name is to be a file and
// those before it folders. Depth 3 with "lib", "foo" and "x.o" gives two folders and the file
// lib/foo/x.o.
Tree make_tree(const fs::path& top, std::mt19937& rng) {
    Tree tree;
    for (int i = 0; i < 40; ++i) {
        const unsigned depth = 1 + rng() % 4;
        std::string rel;
        for (unsigned d = 0; d < depth; ++d) {
            std::string name(kNames[rng() % kNames.size()]);
            const std::string next = rel.empty() ? name : rel + "/" + name;
            const bool last = d + 1 == depth;
            auto known = tree.is_dir.find(next);
            if (known != tree.is_dir.end() && !known->second) break;  // a file already holds the name
            // The first use of a name fixes its kind. A walk whose last name is already a folder
            // adds nothing.
            if (known == tree.is_dir.end()) {
                tree.is_dir[next] = !last;
                tree.paths.push_back(next);
                if (last)
                    write_file(top / next, "x");
                else
                    fs::create_directories(top / next);
            }
            rel = next;
        }
    }
    return tree;
}

// The paths git reports as ignored (a matching pattern that is not a negation).
std::map<std::string, bool> git_verdicts(const fs::path& top, const std::vector<std::string>& paths) {
    std::string input;
    for (const auto& p : paths)
        input += p + '\0';
    // Kept beside the tree rather than in it, so that neither git nor the stack meets these files.
    write_file(top / ".." / "stdin", input);
    // The environment and the empty excludes file keep the machine's own git settings out of the
    // answer. With -v and -n git reports each path, matched or not, and -z ends each field with a
    // zero byte, so names with spaces need no quoting.
    const std::string command =
        "cd '" + top.string() +
        "' && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c core.excludesFile=/dev/null "
        "check-ignore --no-index --stdin -z -v -n < ../stdin > ../stdout";
    // Git exits with 1 when no path meets a pattern, so each round needs at least one match to
    // pass.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string out = read_file(top / ".." / "stdout");
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields must be kept, because a path without a match has three of them. The final zero
    // byte puts start at the end of the text, so no extra field follows.
    while (start < out.size()) {
        std::size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        fields.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    std::map<std::string, bool> verdicts;
    // Each record is source, line number, pattern and path. "*.o" gives true; an empty pattern or
    // "!foo" gives false. The escaped "\!n" starts with a backslash and so isn't taken for a
    // negation.
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
        verdicts[fields[i + 3]] = !fields[i + 2].empty() && fields[i + 2][0] != '!';
    return verdicts;
}

TEST(IgnoreCorpus, AgreesWithGitCheckIgnore) {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    std::mt19937 rng(20261217);
    std::size_t compared = 0, ignored = 0;
    for (int round = 0; round < 16; ++round) {
        testing::TempDir temp;
        const fs::path top = temp.path() / "tree";
        fs::create_directories(top);
        // Must come before the rules are written: check-ignore needs a repository, and the exclude
        // file lives in its .git folder.
        ASSERT_EQ(std::system(("git init -q '" + top.string() + "'").c_str()), 0);
        Tree tree = make_tree(top, rng);
        auto lines = [&](int count) {
            std::string text;
            for (int i = 0; i < count; ++i)
                text += random_pattern(rng) + "\n";
            return text;
        };
        write_file(top / ".gitignore", lines(6));
        // Git ranks this file below the .gitignore files, so its patterns decide only where none
        // of theirs match.
        write_file(top / ".git" / "info" / "exclude", lines(2));
        // About one folder in three gets rules of its own; a file takes no draw, as the test stops
        // at is_dir.
        for (const auto& p : tree.paths)
            if (tree.is_dir[p] && rng() % 3 == 0) write_file(top / p / ".gitignore", lines(3));
        const auto expected = git_verdicts(top, tree.paths);
        IgnoreStack stack(top, top, {});
        for (const auto& p : tree.paths) {
            auto it = expected.find(p);
            // Git was told to report unmatched paths too, so an absent one means that the output
            // was split wrongly.
            ASSERT_NE(it, expected.end()) << p;
            EXPECT_EQ(stack.path_ignored(p, tree.is_dir[p]), it->second)
                << "round " << round << ": " << p << "\n.gitignore:\n"
                << read_file(top / ".gitignore") << "exclude:\n"
                << read_file(top / ".git" / "info" / "exclude");
            ++compared;
            ignored += it->second;
        }
    }
    // Both verdicts occur often enough for the agreement to mean something.
    EXPECT_GT(compared, 300u);
    // With 1000 paths compared, more than 200 and fewer than 800 must be ignored.
    EXPECT_GT(ignored, compared / 5);
    EXPECT_LT(ignored, compared - compared / 5);
    std::printf("%zu paths compared, %zu ignored\n", compared, ignored);
}

}  // namespace
}  // namespace velmoran::projects
