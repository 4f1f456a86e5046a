// store_open_helper: opens the store file it is given, as the app's start-up does, and prints "opened"
// or the failure. It waits for its standard input to close first, so a test can start several and
// release them together.
//
//   store_open_helper FILE
#include <unistd.h>

#include <cstdio>

#include "store/store.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_open_helper FILE\n");
        return 2;
    }
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    auto connection = velmoran::store::open_database(argv[1]);
    if (!connection) {
        std::printf("failed: %s\n", connection.error().message.c_str());
        return 1;
    }
    std::printf("opened\n");
    return 0;
}
