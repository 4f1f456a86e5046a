// The self-update pieces the start-up uses: finding the bundle, clearing an interrupted swap, and the
// two empty states registered before the application is built.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "helper_process.h"
#include "lib/startup.h"
#include "support/test_app.h"
#include "updates/app_update.h"
#include "updates/package_download.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using shell_test::TempDir;

// The bundle is found from the path's text alone, since none of these programs exist. Dropping
// velmoran, MacOS and Contents from the first path leaves /Applications/Velmoran.app.
TEST(UpdateBundle, IsTheAppFolderThreeLevelsAboveTheProgram) {
    struct Case {
        std::string executable;
        std::optional<std::string> expected;
    };
    // The two folders must be exactly Contents and MacOS, directly above the program, and the
    // third must end in .app, in lower case and with something before it. One level too many or
    // too few gives nothing. A relative path works and stays relative.
    const Case cases[] = {
        {"/Applications/Velmoran.app/Contents/MacOS/velmoran", "/Applications/Velmoran.app"},
        {"Velmoran.app/Contents/MacOS/velmoran", "Velmoran.app"},
        {"/usr/lib/velmoran/velmoran", std::nullopt},
        {"/opt/Velmoran.APP/Contents/MacOS/velmoran", std::nullopt},
        {"/opt/Velmoran.app.old/Contents/MacOS/velmoran", std::nullopt},
        {"/opt/Velmoran.app/Contents/MacOS/bin/velmoran", std::nullopt},
        {"/Velmoran.app/Contents/velmoran", std::nullopt},
        {"/opt/.app/Contents/MacOS/velmoran", std::nullopt},
        {"MacOS/velmoran", std::nullopt},
    };
    for (const auto& c : cases) {
        auto bundle = app_update::bundle_of_executable(c.executable);
        EXPECT_EQ(bundle ? std::optional<std::string>(bundle->string()) : std::nullopt, c.expected)
            << c.executable;
    }
    // The test program lives in the build folder, in no bundle.
    EXPECT_EQ(app_update::bundle_path(), std::nullopt);
}

// The old contents may go only when a Contents folder is in place; otherwise they are the last
// complete program and must stay.
TEST(UpdateBundle, CleaningKeepsTheOldContentsWhenTheyAreTheOnlyCopy) {
    struct Case {
        std::string name;
        std::string contents;  // "folder", "file" or "" for none
        std::set<std::string> expected;
    };
    // The new, not yet installed copy goes in every row. In the last row a plain file named
    // Contents does not count as an installed program, so the old copy stays and the file is left
    // alone.
    const Case cases[] = {
        {"after a swap", "folder", {"Contents", "notes.txt"}},
        {"cut between the moves", "", {".velmoran-update-old", "notes.txt"}},
        {"contents not a folder", "file", {".velmoran-update-old", "Contents", "notes.txt"}},
    };
    for (const auto& c : cases) {
        TempDir root;
        fs::path bundle = root.path() / "Velmoran.app";
        // Both folders get a file two levels down, so clearing them has to be recursive.
        for (auto name : {app_update::kStagingName, app_update::kHoldingName}) {
            fs::create_directories(bundle / name / "Contents" / "MacOS");
            std::ofstream(bundle / name / "Contents" / "MacOS" / "velmoran") << "program";
        }
        // A file that belongs to no update must survive in every row.
        std::ofstream(bundle / "notes.txt") << "not ours";
        if (c.contents == "folder") fs::create_directories(bundle / "Contents");
        if (c.contents == "file") std::ofstream(bundle / "Contents") << "";
        app_update::clean_update_folders(bundle);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(bundle))
            left.insert(e.path().filename().string());
        EXPECT_EQ(left, c.expected) << c.name;
    }
    TempDir root;
    app_update::clean_update_folders(root.path() / "Missing.app");  // nothing there: nothing to report
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(UpdateStates, BothAreRegisteredEmpty) {
    testing::TestApp t;
    manage_update_states(t.app());
    auto* downloaded = t.app().state<app_update::Downloaded>();
    auto* package = t.app().state<commands::desktop::PackageDownload>();
    // Both pointers are dereferenced below, so a missing state has to end the test here.
    ASSERT_NE(downloaded, nullptr);
    ASSERT_NE(package, nullptr);
    EXPECT_FALSE(downloaded->lock().value()->has_value());
    EXPECT_FALSE(package->lock().value()->has_value());
}

}  // namespace
}  // namespace velmoran::lib
