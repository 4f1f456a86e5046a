// Path rules: the segments or the refusal of each relative path, the read check's escapes through
// links, and the three path forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "projects/paths.h"
#include "support/temp_dir.h"

namespace velmoran::projects {
namespace {

namespace fs = std::filesystem;

// Tests the path rules in two halves: those that work on text alone (splitting, the inside test,
// the display forms) and the read check, which needs real folders and links. Splitting goes
// through outcome(), which turns the segments or the refusal into one string, so a single table
// holds both. Refusals are compared as whole sentences, so a row fails when the wording changes
// and also when a different rule fires first.
constexpr std::string_view kNotInside =
    " isn't inside the project: give a path relative to the project folder, like \"src/main.ts\".";
constexpr std::string_view kDotDot = "Paths stay inside the project: \"..\" isn't allowed.";

std::string unusable(std::string_view name) {
    return "\"" + std::string(name) + "\" isn't a usable file name.";
}
// Takes the path as the message shows it, with backslashes already turned into slashes: "C:\x" is
// passed as "C:/x".
std::string not_inside(std::string_view shown) {
    return "\"" + std::string(shown) + "\"" + std::string(kNotInside);
}

// The brackets make borders and spaces visible: "a/ notes" gives "[a][ notes]". An empty result
// means no segments, which stands for the project folder itself.
std::string outcome(std::string_view text) {
    auto split = split_relative_path(text);
    if (!split) return "refused: " + split.error().message;
    std::string out;
    for (const auto& s : *split)
        out += "[" + s + "]";
    return out;
}

TEST(PathRules, SplitOrRefuseInRuleOrder) {
    const std::string refused = "refused: ";
    // Blanks around the whole text are trimmed, but a segment that ends in a space or a dot is
    // refused. Device names count in any case and up to the first dot, so "nul.tar.gz" is refused;
    // com and lpt need exactly one digit, which lets "com", "com10" and "lptx" through. The bytes
    // c2 85 are the control character U+0085 and refused, while c2 a0, the no-break space U+00A0,
    // lies just past that range and is allowed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src\\main.ts", "[src][main.ts]"},
        {"  src/main.ts \t", "[src][main.ts]"},
        {"./src//main.ts", "[src][main.ts]"},
        {"src/./main.ts", "[src][main.ts]"},
        {"", ""},
        {".", ""},
        {"my-app/", "[my-app]"},
        {"a/ notes", "[a][ notes]"},
        {"console.log", "[console.log]"},
        {"com10", "[com10]"},
        {"com", "[com]"},
        {"lptx", "[lptx]"},
        {"Src/Main.TS", "[Src][Main.TS]"},
        {"/", refused + not_inside("/")},
        {"//", refused + not_inside("//")},
        {"C:\\x", refused + not_inside("C:/x")},
        {"\\\\server\\share", refused + not_inside("//server/share")},
        {"/etc", refused + not_inside("/etc")},
        {"a:b", refused + not_inside("a:b")},
        {"a/../b", refused + std::string(kDotDot)},
        {"..", refused + std::string(kDotDot)},
        {"...", refused + unusable("...")},
        {"con", refused + unusable("con")},
        {"CON.txt", refused + unusable("CON.txt")},
        {"nul.tar.gz", refused + unusable("nul.tar.gz")},
        {"com1", refused + unusable("com1")},
        {"Lpt9.log", refused + unusable("Lpt9.log")},
        {"aux.c", refused + unusable("aux.c")},
        {"a/notes /b", refused + unusable("notes ")},
        {"a/b.", refused + unusable("b.")},
        {"a|b", refused + unusable("a|b")},
        {"what?.md", refused + unusable("what?.md")},
        {"tab\there", refused + unusable("tab\there")},
        {"del\x7f", refused + unusable("del\x7f")},
        {"c1\xc2\x85x", refused + unusable("c1\xc2\x85x")},
        {"nbsp\xc2\xa0x", "[nbsp\xc2\xa0x]"},
        // The first refusal decides: the device name comes before the later "..".
        {"con/../x", refused + unusable("con")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(text), expected) << text;
}

TEST(PathForms, InsideTestComparesWholeComponentsExactly) {
    EXPECT_TRUE(is_within("/home/u/proj", "/home/u/proj"));
    EXPECT_TRUE(is_within("/home/u/proj", "/home/u/proj/src/a.ts"));
    // The text does begin with "/home/u/proj", so a plain prefix comparison would wrongly say yes.
    EXPECT_FALSE(is_within("/home/u/proj", "/home/u/project"));
    EXPECT_FALSE(is_within("/home/u/proj", "/home/u/PROJ"));
    EXPECT_FALSE(is_within("/home/u/proj", "/home/u"));
    // The root already ends in a slash; a test that added another would look for "//" and miss.
    EXPECT_TRUE(is_within("/", "/etc"));
}

TEST(PathForms, RelativeTextAndOrdinaryForm) {
    EXPECT_EQ(relative_text("/p", "/p"), "");
    EXPECT_EQ(relative_text("/p", "/p/src/a.ts"), "src/a.ts");
    // A path outside the base comes back whole without its leading slash, not as a climb with
    // "..".
    EXPECT_EQ(relative_text("/p", "/q/b"), "q/b");
    // The byte ff is not valid UTF-8 and becomes U+FFFD, which is ef bf bd.
    EXPECT_EQ(relative_text("/p", "/p/bad\xff"), "bad\xef\xbf\xbd");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\a"), "C:\\a");
    // The network form needs its two backslashes put back; cutting the prefix alone would leave
    // "UNC\srv".
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\a"), "\\\\srv\\share\\a");
    EXPECT_EQ(strip_verbatim_prefix("C:\\a"), "C:\\a");
    EXPECT_EQ(strip_verbatim_prefix("/home/u/p"), "/home/u/p");
}

TEST(ReadPath, RefusesEveryWayOutAndIntoGit) {
    testing::TempDir temp;
    // The check answers with links resolved, so the expected paths must start from a resolved
    // root.
    const fs::path root = fs::canonical(temp.path());
    const fs::path project = root / "proj";
    fs::create_directories(project / "src");
    fs::create_directories(project / "sub" / ".git");
    fs::create_directories(project / ".git");
    fs::create_directories(root / "outside");
    // Differs from the project's folder in case alone, so the link to it counts as leading outside
    // only if names are compared exactly.
    fs::create_directories(root / "PROJ");
    fs::create_symlink(root / "outside", project / "out");
    fs::create_symlink(root / "PROJ", project / "variant");
    // The name says nothing of git, so "h/config" can be refused only by looking at where the link
    // leads.
    fs::create_symlink(project / ".git", project / "h");
    fs::create_symlink(project / "src", project / "inside");
    {
        std::FILE* f = std::fopen((project / ".git" / "config").c_str(), "w");
        std::fclose(f);
        f = std::fopen((project / "sub" / ".git" / "config").c_str(), "w");
        std::fclose(f);
    }
    struct Case {
        std::string_view path, expected;
    };
    // On a case-sensitive file system ".GIT" doesn't exist here, yet the answer is the one about
    // git and not the one about a missing file: the name is judged before the disk is asked.
    const Case cases[] = {
        {"out", "\"out\" leads outside the project folder."},
        {"variant", "\"variant\" leads outside the project folder."},
        {"h/config", "Git's own files (.git) aren't read."},
        {"h", "Git's own files (.git) aren't read."},
        {".GIT/config", "Git's own files (.git) aren't read."},
        {".git", "Git's own files (.git) aren't read."},
        {"missing/x", "\"missing/x\" doesn't exist in the project."},
        {"a/../b", "Paths stay inside the project: \"..\" isn't allowed."},
    };
    for (const auto& c : cases) {
        auto got = check_read_path(project, c.path);
        // Stops the test on a success, which has no error to read on the next line.
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message, c.expected) << c.path;
    }
    // Only the .git at the top of the project is closed; one in a subfolder is read like other
    // files.
    EXPECT_EQ(check_read_path(project, "sub/.git/config").value(), project / "sub" / ".git" / "config");
    // The answer is the link's target, not the path that was asked for.
    EXPECT_EQ(check_read_path(project, "inside").value(), project / "src");
    EXPECT_EQ(check_read_path(project, "  ").value(), project);
}

}  // namespace
}  // namespace velmoran::projects
