// A large model download through model_download, beside the same work done by the usual tools: curl -o
// from the same loopback TLS mirror (the test CA, the pinned host sent to the mirror's port), then
// sha256sum. Our side streams the file into its ".part", hashes it in 1 MiB reads and moves it into
// place; each run downloads into a fresh data folder of a headless app. Runs alternate between the two
// sides and the medians are compared. Then the time from model_pause, and from model_cancel, to their
// final event, while a download is in full flow.
//
// Targets: our time within 1.15x the tools', and the peak resident memory of the download at most
// 16 MiB above the app's idle size (the file must never be held in memory).
//
//   bench_download [MIB [RUNS]]     (default: a 1024 MiB file, 3 runs of each side)
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "mirror_harness.h"
#include "runtime/runtime.h"
#include "support/peer.h"
#include "support/test_app.h"

namespace {

using namespace velmoran;
using namespace velmoran::bench;

constexpr int kDefaultMib = 1024;
constexpr int kDefaultRuns = 3;
constexpr double kMaxRatio = 1.15;
constexpr double kMaxExtraMib = 16;
constexpr std::string_view kHost = "huggingface.co";
constexpr std::string_view kFilePath = "/org/repo/resolve/main/big.gguf";
// How far a download gets before the pause or cancel is sent.
constexpr std::uint64_t kSignalAfterBytes = 64u << 20;

struct Fixture {
    fs::path root;  // the mirror's folder
    fs::path file;
    std::uint64_t size = 0;
    std::string sha256;
};

// A file of bytes that don't compress, made once and kept with its digest.
Fixture make_fixture(int mib) {
    Fixture f;
    f.root = fs::path(VELMORAN_BENCH_DOWNLOAD_DIR) / fmt::format("{}mib", mib);
    f.file = f.root / "org" / "repo" / "big.gguf";
    f.size = static_cast<std::uint64_t>(mib) << 20;
    const fs::path digest_file = f.root / "big.gguf.sha256";
    if (!fs::exists(digest_file) || !fs::exists(f.file) || fs::file_size(f.file) != f.size) {
        std::printf("making a %d MiB model file (once) ...\n", mib);
        fs::create_directories(f.file.parent_path());
        std::ofstream out(f.file, std::ios::binary | std::ios::trunc);
        sha256::Hasher digest;
        std::string block(1u << 20, '\0');
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(block.data() + j, &state, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            digest.update(block);
        }
        if (!out) die("cannot write the model file");
        std::ofstream(digest_file) << digest.hex_digest();
    }
    f.sha256 = read_text(digest_file);
    return f;
}

// A headless app pinned to the mirror, whose "download-progress" events are watched.
struct OurApp {
    std::unique_ptr<testing::TestApp> app;
    std::mutex mutex;
    std::condition_variable changed;
    std::string final_state;
    Steady::time_point final_at;
    std::uint64_t received = 0;

    OurApp(const Mirror& mirror, const testing::TestCertificates& certs) {
        auto options = std::make_shared<runtime::Options>();
        options->extra_ca_pem = certs.ca_pem;
        options->pins = {{std::string(kHost), 0, "127.0.0.1", mirror.port}};
        testing::TestApp::Options app_options;
        app_options.setup.runtime = options;
        app = std::make_unique<testing::TestApp>(std::move(app_options));
        app->capture().watch(
            [this](const framework::CapturedEvent* event, const framework::ChannelMessage*) {
                if (!event || event->name != "download-progress") return;
                std::lock_guard lock(mutex);
                const auto at = event->payload.find(R"("receivedBytes":)");
                if (at != std::string::npos) received = std::stoull(event->payload.substr(at + 16));
                for (const char* state : {"done", "paused", "failed", "cancelled"})
                    if (event->payload.find(fmt::format(R"("state":"{}")", state)) != std::string::npos) {
                        final_state = state;
                        final_at = Steady::now();
                        if (final_state == "failed") std::fprintf(stderr, "%s\n", event->payload.c_str());
                    }
                changed.notify_all();
            },
            false);
    }

    void start(const Fixture& fixture) {
        const std::string reply = app->invoke(
            "model_download",
            fmt::format(R"({{"request":{{"modelId":"big","files":[{{"name":"big.gguf","url":"https://{}{}",)"
                        R"("sizeBytes":{},"sha256":"{}"}}]}}}})",
                        kHost, kFilePath, fixture.size, fixture.sha256));
        if (reply != "null") die("model_download answered " + reply);
    }
    std::string wait_final() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !final_state.empty(); });
        return final_state;
    }
    void wait_received(std::uint64_t bytes) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return received >= bytes || !final_state.empty(); });
    }
};

struct OursRun {
    double total = 0, extra_mib = 0;
};

OursRun run_ours(const Fixture& fixture, const Mirror& mirror, const testing::TestCertificates& certs) {
    OurApp ours(mirror, certs);
    const long idle = status_kib("VmRSS:");
    reset_peak();
    const auto start = Steady::now();
    ours.start(fixture);
    if (ours.wait_final() != "done") die("the download did not finish");
    const long peak = status_kib("VmHWM:");
    return {seconds_between(start, ours.final_at), (peak - idle) / 1024.0};
}

double run_tools(const Fixture& fixture, const Mirror& mirror, const testing::TestCertificates& certs) {
    const fs::path dir = fs::path(VELMORAN_BENCH_DOWNLOAD_DIR) / "tools-run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path out = dir / "big.gguf";
    const auto t0 = Steady::now();
    // curl's --resolve keeps the port of the address; the mirror's port differs from 443, so the name
    // is sent to it with --connect-to, which pins the same way our client does.
    run("/usr/bin/curl", {"-s", "-S", "-f", "-o", out.string(), "--cacert", certs.ca.string(), "--connect-to",
                          fmt::format("{}:443:127.0.0.1:{}", kHost, mirror.port),
                          fmt::format("https://{}{}", kHost, kFilePath)});
    const std::string sum = run("/usr/bin/sha256sum", {out.string()}, true);
    const auto t1 = Steady::now();
    if (!sum.starts_with(fixture.sha256)) die("sha256sum disagrees with the file's digest");
    fs::remove_all(dir);
    return seconds_between(t0, t1);
}

// From the signal to the download's final event, once it is well under way.
double signal_to_end(const Fixture& fixture, const Mirror& mirror, const testing::TestCertificates& certs,
                     std::string_view command, std::string_view expected) {
    OurApp ours(mirror, certs);
    ours.start(fixture);
    ours.wait_received(kSignalAfterBytes);
    const auto sent = Steady::now();
    ours.app->invoke(std::string(command), R"({"modelId":"big"})");
    if (ours.wait_final() != expected) die(fmt::format("{} did not end the download {}", command, expected));
    return seconds_between(sent, ours.final_at);
}

}  // namespace

int main(int argc, char** argv) {
    bench::program_name = "bench_download";
    const int mib = argc > 1 ? std::atoi(argv[1]) : kDefaultMib;
    const int runs = argc > 2 ? std::atoi(argv[2]) : kDefaultRuns;
    if (mib <= 0 || runs <= 0) die("usage: bench_download [MIB [RUNS]]");

    const Fixture fixture = make_fixture(mib);
    const auto& certs = testing::test_certificates({std::string(kHost)});
    const Mirror mirror = start_mirror(fixture.root, certs);

    std::vector<double> ours_total, ours_extra, tools;
    for (int i = 0; i < runs; ++i) {
        // Alternate who goes first, so neither side always meets a warm or a cold page cache.
        OursRun ours;
        if (i % 2 == 0) {
            ours = run_ours(fixture, mirror, certs);
            tools.push_back(run_tools(fixture, mirror, certs));
        } else {
            tools.push_back(run_tools(fixture, mirror, certs));
            ours = run_ours(fixture, mirror, certs);
        }
        ours_total.push_back(ours.total);
        ours_extra.push_back(ours.extra_mib);
        std::printf("run %d: ours %.2f s, tools %.2f s\n", i + 1, ours.total, tools.back());
    }
    std::vector<double> to_paused, to_cancelled;
    for (int i = 0; i < runs; ++i) {
        to_paused.push_back(signal_to_end(fixture, mirror, certs, "model_pause", "paused"));
        to_cancelled.push_back(signal_to_end(fixture, mirror, certs, "model_cancel", "cancelled"));
    }
    mirror.process->send_signal(SIGTERM);
    mirror.process->wait();

    const double ours = median(ours_total);
    const double extra = median(ours_extra);
    const double reference = median(tools);
    const double ratio = ours / reference;
    std::printf(
        "\nmodel download of a %.1f MiB file with its digest from a loopback TLS mirror, median of %d runs\n",
        fixture.size / 1048576.0, runs);
    std::printf(
        "  download and digest   ours %6.2f s   curl + sha256sum %6.2f s   ratio %.2f (target <= %.2f)\n",
        ours, reference, ratio, kMaxRatio);
    std::printf("  peak memory above idle during the download: %.1f MiB (target < %.0f MiB)\n", extra,
                kMaxExtraMib);
    std::printf("  model_pause to \"paused\"        %.1f ms\n", median(to_paused) * 1000);
    std::printf("  model_cancel to \"cancelled\"    %.1f ms\n", median(to_cancelled) * 1000);
    const bool met = ratio <= kMaxRatio && extra < kMaxExtraMib;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}
