// The window test host's entry: the tests of the program run on the real window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "window_test_host.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* fixtures = std::getenv("VELMORAN_FIXTURES_URL");
    if (!fixtures || !*fixtures) {
        std::fprintf(stderr, "run me through tests/window/xvfb_host.sh\n");
        return 2;
    }
    return velmoran::testing::run_on_window([] { return RUN_ALL_TESTS(); });
}
