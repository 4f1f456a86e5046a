// connectors_test_helper: reads one connection's secrets in a process of its own, so that the session
// bus it meets is the one its environment names.
//
//   connectors_test_helper SERVICE ID ACCOUNT   prints "none", "tokens:<json>" or "error:<text>"
#include <cstdio>

#include "connectors/storage.h"

int main(int argc, char** argv) {
    using namespace velmoran;
    if (argc != 4) {
        std::fprintf(stderr, "usage: connectors_test_helper SERVICE ID ACCOUNT\n");
        return 2;
    }
    auto tokens = connectors::read_tokens(argv[1], argv[2], argv[3]);
    if (!tokens)
        std::printf("error:%s\n", tokens.error().message.c_str());
    else if (!*tokens)
        std::printf("none\n");
    else
        std::printf("tokens:%s\n", connectors::to_json(**tokens).c_str());
    return 0;
}
