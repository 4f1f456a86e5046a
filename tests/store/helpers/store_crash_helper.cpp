// store_crash_helper: saves messages through the command handler as fast as it can, on the data folder
// that XDG_DATA_HOME selects, and prints "ack conversation seq" for each save once its reply has resolved.
// The crash test kills it with SIGKILL part-way and checks that every printed save is in the file.
//
//   store_crash_helper CONVERSATIONS MESSAGES_EACH
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/headless.h"
#include "lib/setup.h"

int main(int argc, char** argv) {
    using namespace velmoran;
    if (argc != 3) {
        std::fprintf(stderr, "usage: store_crash_helper CONVERSATIONS MESSAGES_EACH\n");
        return 2;
    }
    const long conversations = std::strtol(argv[1], nullptr, 10);
    const long messages = std::strtol(argv[2], nullptr, 10);
    auto paths = framework::resolve_paths(lib::kTestAppIdentifier);
    if (!paths) {
        std::fprintf(stderr, "%s\n", paths.error().message.c_str());
        return 1;
    }
    framework::HeadlessHost host({*paths, {}});
    if (auto setup = lib::setup(host.app(), {}); !setup) {
        std::fprintf(stderr, "%s\n", setup.error().message.c_str());
        return 1;
    }
    const std::string body(512, 'x');
    for (long seq = 0; seq < messages; ++seq) {
        for (long c = 0; c < conversations; ++c) {
            const std::string id = fmt::format("c{}", c);
            const std::string payload = fmt::format(
                R"({{"id":"{}","title":"Crash {}","message":{{"role":"user","seq":{},"display":"{}","content":"{}","meta":"{{}}"}}}})",
                id, c, seq, body, body);
            auto reply = host.call("conversation_save_message", framework::Payload::json_text(payload)).get();
            if (reply.kind != framework::Reply::Kind::Json) {
                std::fprintf(stderr, "save failed: %s\n", reply.text.c_str());
                return 1;
            }
            std::printf("ack %s %ld\n", id.c_str(), seq);
            std::fflush(stdout);
        }
    }
    return 0;
}
