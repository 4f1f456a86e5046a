/*
 * Checks that os_error_text gives the system's sentence followed by the number in brackets, first
 * against fixed texts and then against the standard generic category.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace velmoran {
namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
    struct Case {
        int code;
        std::string_view expected;
    };
    // The numbers are those of Linux, where EADDRINUSE is 98; 9999 has no name and takes the
    // fallback text.
    const Case cases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EADDRINUSE, "Address already in use (os error 98)"},
        {EACCES, "Permission denied (os error 13)"},
        {9999, "Unknown error 9999 (os error 9999)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_error_text(c.code), c.expected) << c.code;
}

// Some sentences were written with the standard library's generic texts; they must read the same.
TEST(OsErrorText, AgreesWithTheGenericCategory) {
    // The range takes in 0 and numbers above Linux's last named error.
    for (int code = 0; code < 200; ++code)
        EXPECT_EQ(os_error_text(code),
                  std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
}

}  // namespace
}  // namespace velmoran
