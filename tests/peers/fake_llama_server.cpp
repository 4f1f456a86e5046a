// fake_llama_server.cpp: a stand-in for llama.cpp's llama-server in the runtime's tests. It must be a
// real program, not a script: the runtime finds left-over servers by /proc/PID/exe, which for a script
// names its interpreter.
//
// "--version" prints "version: 12110 (fake)" on standard error and exits 0, unless a file
// "fake-version" beside the program asks for another answer (its first word):
//   silent  nothing at all, exit 0
//   upper   "VERSION: 12110 (FAKE)" on standard error, exit 1
//   hang    never answers
//   loader  the dynamic loader's complaint about a too old C library, exit 127
// Any other start serves like llama-server when its "-m" file begins with a script (see fake_llama_serve.h
// beside this file); without one it sleeps until it is killed.
#include <unistd.h>

#include "fake_llama_serve.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

extern "C" int fake_engine_build();

namespace {

std::string mode_beside_program() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string folder(path, static_cast<std::size_t>(n));
    folder.resize(folder.rfind('/') + 1);
    std::ifstream file(folder + "fake-version");
    std::string mode;
    file >> mode;
    return mode;
}

[[noreturn]] void sleep_forever() {
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const std::string mode = mode_beside_program();
        if (mode == "silent") return 0;
        if (mode == "hang") sleep_forever();
        if (mode == "upper") {
            std::fprintf(stderr, "VERSION: %d (FAKE)\n", fake_engine_build());
            return 1;
        }
        if (mode == "loader") {
            std::fprintf(
                stderr,
                "%s: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.99' not found (required by %s)\n",
                argv[0], argv[0]);
            return 127;
        }
        std::fprintf(stderr, "version: %d (fake)\n", fake_engine_build());
        return 0;
    }
    if (fake_serve(argc, argv)) return 0;
    sleep_forever();
}
