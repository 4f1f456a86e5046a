// The pending files' map on its own, on a manual clock: ages from registration, the sweep on insert, and
// folders compared by path components.
#include <gtest/gtest.h>

#include "commands/data_files.h"

namespace velmoran::dataimport_test {
namespace {

using commands::data::PendingFiles;

TEST(PendingFiles, EntriesLiveTwoHoursFromTheirRegistration) {
    framework::ManualClock clock;
    PendingFiles pending(clock);
    pending.insert("old", "/kept/a/old.csv");
    clock.advance(std::chrono::seconds(3600));
    pending.insert("new", "/kept/b/new.csv");
    pending.insert("new", "/kept/b/newer.csv");  // the same token replaces its path
    clock.advance(std::chrono::seconds(3599));
    EXPECT_EQ(pending.path_of("old"), std::filesystem::path("/kept/a/old.csv"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(pending.path_of("old"), std::nullopt);
    EXPECT_FALSE(pending.holds_under("/kept/a"));
    EXPECT_EQ(pending.path_of("new"), std::filesystem::path("/kept/b/newer.csv"));
    pending.remove("new");
    pending.remove("unknown");
    EXPECT_EQ(pending.path_of("new"), std::nullopt);
}

TEST(PendingFiles, HoldsAFolderOnlyWhenALiveEntryLiesInsideIt) {
    framework::ManualClock clock;
    PendingFiles pending(clock);
    pending.insert("t", "/kept/0123/report.csv");
    struct Case {
        std::string_view folder;
        bool held;
    };
    const Case cases[] = {
        {"/kept/0123", true}, {"/kept", true},        {"/kept/0123/report.csv", true},
        {"/kept/012", false}, {"/kept/01234", false}, {"/other", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pending.holds_under(std::filesystem::path(c.folder)), c.held) << c.folder;
    clock.advance(std::chrono::seconds(7200));
    EXPECT_FALSE(pending.holds_under("/kept/0123"));
}

}  // namespace
}  // namespace velmoran::dataimport_test
