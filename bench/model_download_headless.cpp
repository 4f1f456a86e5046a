// The headless half of bench/model_download.mjs: one model_download on the core without a window, the
// model site pinned to the bench's mirror, timed from the call until its "done" event.
//
//   bench_model_download_headless PORT CA_PEM DATA_DIR URL NAME
//
// Prints "seconds <wall time> cpu <this process's CPU seconds over the same span>" and exits 0, or says
// what failed and exits 1.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "headless_core.h"
#include "runtime/runtime.h"
#include "stats.h"

int main(int argc, char** argv) {
    using namespace velmoran;
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_model_download_headless PORT CA_PEM DATA_DIR URL NAME\n");
        return 2;
    }
    std::ifstream ca_file(argv[2]);
    std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
    auto options = std::make_shared<runtime::Options>(runtime::Options::built_in(std::nullopt));
    options->extra_ca_pem = ca;
    options->pins = {{"huggingface.co", 0, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[1]))}};
    lib::SetupOptions setup;
    setup.headless_tool = true;
    setup.runtime = options;
    try {
        bench::HeadlessCore core(argv[3], setup);
        const std::string request = fmt::format(
            R"({{"request":{{"modelId":"bench","files":[{{"url":"{}","name":"{}","sizeBytes":0,"sha256":null}}],"sha256":null}}}})",
            argv[4], argv[5]);
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = bench::cpu_seconds();
        core.call("model_download", request);
        for (;;) {
            for (const auto& e : core.capture().events()) {
                if (e.name != "download-progress") continue;
                if (e.payload.find(R"("state":"done")") != std::string::npos) {
                    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                    std::printf("seconds %.3f cpu %.3f\n", took.count(), bench::cpu_seconds() - cpu_start);
                    return 0;
                }
                if (e.payload.find(R"("state":"failed")") != std::string::npos) {
                    std::fprintf(stderr, "the download failed: %s\n", e.payload.c_str());
                    return 1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
