/*
 * Checks the glob text that case_insensitive_pattern builds from an extension, one table row at a
 * time.
 */
#include "framework/gtk/file_dialogs.h"

#include <gtest/gtest.h>

namespace velmoran::framework {
namespace {

TEST(GtkFilterPattern, MatchesTheExtensionInAnyCase) {
    struct Case {
        std::string_view extension;
        std::string_view pattern;
    };
    // Letters become two-case classes, digits and dots stay bare, and a literal [ turns into [[].
    const Case cases[] = {
        {"pdf", "*.[pP][dD][fF]"},
        {"PNG", "*.[pP][nN][gG]"},
        {"ps1", "*.[pP][sS]1"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"*", "*"},
        {"", "*."},
        {"a[1]", "*.[aA][[]1[]]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(case_insensitive_pattern(c.extension), c.pattern) << c.extension;
}

}  // namespace
}  // namespace velmoran::framework
