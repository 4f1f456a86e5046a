// Installing a large engine archive beside the same work done by the usual tools: curl -o from the same
// loopback TLS mirror (the test CA, --resolve), then sha256sum, then bsdtar -xf. Two rows: the chat
// engine through runtime_ensure (a .tar.gz, with the engine's version check), and the image engine
// through image_engine_ensure (a .zip). Our side streams the archive to disk through its SHA-256 and
// unpacks it with libarchive in process; each run installs into a fresh data folder of a headless app.
// Runs alternate between the two sides; the medians are compared, stage by stage.
//
// Targets, per row: our total within 1.1x the tools' total, and the peak resident memory of the install
// at most 16 MiB above the app's idle size (the archive must never be held in memory).
//
//   bench_engine [MIB [RUNS]]     (default: 256 MiB archives, 5 runs of each side)
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirror_harness.h"
#include "proc/guard.h"
#include "runtime/runtime.h"
#include "stats.h"
#include "support/peer.h"
#include "support/test_app.h"

namespace {

using namespace velmoran;
using namespace velmoran::bench;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Measures two engine installs from one loopback mirror and turns the medians into an exit code.
// main builds or reuses the archives, starts a single mirror over them and hands each row to
// bench_row, which alternates run_ours and run_tools. Both sides fetch the same file, and the
// catalogue loaded with the archives supplies the digests: the app receives the whole catalogue,
// while run_tools looks up its row's entry. The archives must exist before the mirror starts, and
// the mirror must outlive the last run. The exit code is 0 only when both rows meet both targets.
constexpr int kDefaultMib = 256;
constexpr int kDefaultRuns = 5;
constexpr double kMaxRatio = 1.1;
constexpr double kMaxExtraMib = 16;

// One row: which archive, and the command that installs it.
struct Row {
    std::string_view label;
    // Tag and name together identify the archive: they form its path on disk, its URL and its key
    // in the catalogue, so a change here must match what the archive script writes.
    std::string_view tag;
    std::string_view name;
    std::string_view command;
    std::string args;
    // Name of the event whose payloads carry the phases. It is used for "extracting" as well as
    // for "ready".
    std::string_view ready_event;
};

const Row kRows[] = {
    {"chat engine (runtime_ensure, .tar.gz)", "b12110", "llama-b12110-bin-ubuntu-big-x64.tar.gz",
     "runtime_ensure", R"({"backend":"cpu","assets":["llama-b12110-bin-ubuntu-big-x64.tar.gz"]})",
     "runtime-progress"},
    {"image engine (image_engine_ensure, .zip)", "master-945-a1ded76",
     "sd-master-a1ded76-bin-linux-cpu-x64.zip", "image_engine_ensure", R"({"backend":"cpu"})",
     "image-engine-progress"},
};

struct Fixture {
    fs::path dir;
    runtime::Catalogue catalogue;
};

fs::path archive_of(const Fixture& f, const Row& row) {
    return f.dir / "mirror" / std::string(row.tag) / std::string(row.name);
}

// Matches on tag and name together and ends the benchmark if the catalogue has no such entry, so a
// row can't be timed against an unknown digest.
std::string digest_of(const Fixture& f, const Row& row) {
    for (const auto& r : f.catalogue.mirror)
        if (r.tag == row.tag && r.name == row.name) return r.sha256;
    die(fmt::format("the benchmark's catalogue lacks {}", row.name));
}

// Each size has its own folder, such as 256mib, so changing MIB doesn't overwrite another size.
// The script runs if the catalogue or either archive is absent. Only presence is tested, so after
// a change to the script the folder has to be deleted to get new archives.
Fixture make_fixture(int mib) {
    Fixture f{fs::path(VELMORAN_BENCH_ENGINE_DIR) / fmt::format("{}mib", mib), {}};
    bool made = fs::exists(f.dir / "catalogue.tsv");
    for (const Row& row : kRows)
        made = made && fs::exists(archive_of(f, row));
    if (!made) {
        std::printf("making the %d MiB engine archives (once) ...\n", mib);
        run("/usr/bin/python3",
            {VELMORAN_SOURCE_DIR "/tests/peers/make_engine_archives.py", "--engine", VELMORAN_FAKE_ENGINE,
             "--library", VELMORAN_FAKE_ENGINE_LIB, "--image-server", VELMORAN_FAKE_SD_SERVER, "--out",
             f.dir.string(), "--big-mib", std::to_string(mib)});
    }
    auto catalogue = runtime::Catalogue::parse(read_text(f.dir / "catalogue.tsv"));
    if (!catalogue || catalogue->mirror.empty()) die("the benchmark's catalogue is unreadable");
    f.catalogue = std::move(*catalogue);
    return f;
}

struct OursRun {
    double download = 0, unpack = 0, total = 0, extra_mib = 0;
};

// Builds a new app for every run and starts the clock only once it is up, so start-up time stays
// out of the result.
OursRun run_ours(const Fixture& fixture, const Row& row, const Mirror& mirror,
                 const testing::TestCertificates& certs) {
    auto options = std::make_shared<runtime::Options>();
    options->catalogue = fixture.catalogue;
    options->mirror_base = fmt::format("https://localhost:{}/mirror", mirror.port);
    options->extra_ca_pem = certs.ca_pem;
    // Pins the name to the loopback address, the counterpart of curl's --resolve in run_tools. The
    // URL keeps "localhost", the name the test certificate is made for.
    options->pins = {{"localhost", mirror.port, "127.0.0.1"}};
    testing::TestApp::Options app_options;
    app_options.setup.runtime = options;
    testing::TestApp app(std::move(app_options));

    std::mutex mutex;
    Steady::time_point extracting, ready;
    app.capture().watch([&](const framework::CapturedEvent* event, const framework::ChannelMessage*) {
        if (!event) return;
        std::lock_guard lock(mutex);
        if (event->name != row.ready_event) return;
        // The phase is found by plain text search, so it depends on the payload having no space
        // after the colon. If a phase is reported more than once, the last report sets the time.
        if (event->payload.find(R"("phase":"extracting")") != std::string::npos) extracting = Steady::now();
        if (event->payload.find(R"("phase":"ready")") != std::string::npos) ready = Steady::now();
    });

    // The idle size is read and the peak reset just before the install, so memory used during
    // start-up doesn't count. Both readings are in KiB: idle 51200 and peak 61440 give (61440 -
    // 51200) / 1024 = 10.0 MiB.
    const long idle = status_kib("VmRSS:");
    reset_peak();
    const auto start = Steady::now();
    const std::string reply = app.invoke(row.command, row.args);
    // The total ends at the reply and not at the "ready" event, so work done between the two is
    // counted.
    const auto end = Steady::now();
    const long peak = status_kib("VmHWM:");
    if (reply != "null") die(fmt::format("{} answered {}", row.command, reply));

    std::lock_guard lock(mutex);
    return {seconds_between(start, extracting), seconds_between(extracting, ready),
            seconds_between(start, end), (peak - idle) / 1024.0};
}

struct ToolsRun {
    double curl = 0, sha256sum = 0, bsdtar = 0;
    double total() const { return curl + sha256sum + bsdtar; }
};

ToolsRun run_tools(const Fixture& fixture, const Row& row, const Mirror& mirror,
                   const testing::TestCertificates& certs) {
    const fs::path dir = fs::path(VELMORAN_BENCH_ENGINE_DIR) / "tools-run";
    // Both rows use this folder, so it is emptied first in case an earlier run stopped midway.
    // Neither this nor the removal at the end is timed.
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    const fs::path archive = dir / std::string(row.name);
    ToolsRun r;
    auto t0 = Steady::now();
    run("/usr/bin/curl", {"-s", "-S", "-f", "-o", archive.string(), "--cacert", certs.ca.string(),
                          "--resolve", fmt::format("localhost:{}:127.0.0.1", mirror.port),
                          fmt::format("https://localhost:{}/mirror/{}/{}", mirror.port, row.tag, row.name)});
    auto t1 = Steady::now();
    const std::string sum = run("/usr/bin/sha256sum", {archive.string()}, true);
    auto t2 = Steady::now();
    // sha256sum prints the digest before the file name, hence the prefix comparison.
    if (!sum.starts_with(digest_of(fixture, row))) die("sha256sum disagrees with the catalogue");
    // bsdtar recognises the format from the content, so one command serves both the .tar.gz and
    // the .zip.
    run("/usr/bin/bsdtar", {"-xf", archive.string(), "-C", (dir / "out").string()});
    auto t3 = Steady::now();
    r.curl = seconds_between(t0, t1);
    r.sha256sum = seconds_between(t1, t2);
    r.bsdtar = seconds_between(t2, t3);
    fs::remove_all(dir);
    return r;
}

bool bench_row(const Fixture& fixture, const Row& row, const Mirror& mirror,
               const testing::TestCertificates& certs, int runs) {
    std::vector<OursRun> ours;
    std::vector<ToolsRun> tools;
    for (int i = 0; i < runs; ++i) {
        // Alternate who goes first, so neither side always meets a warm or a cold page cache.
        if (i % 2 == 0) {
            ours.push_back(run_ours(fixture, row, mirror, certs));
            tools.push_back(run_tools(fixture, row, mirror, certs));
        } else {
            tools.push_back(run_tools(fixture, row, mirror, certs));
            ours.push_back(run_ours(fixture, row, mirror, certs));
        }
        std::printf("%s run %d: ours %.2f s, tools %.2f s\n", std::string(row.command).c_str(), i + 1,
                    ours.back().total, tools.back().total());
    }

    // Takes the median of each field separately, so printed stages need not add up to the printed
    // total. Downloads of 1, 2, 3 s with unpacks of 3, 1, 1 s have medians 2 and 1, yet the totals
    // 4, 3, 4 have median 4.
    auto pick = [](const auto& runs, auto field) {
        std::vector<double> values;
        for (const auto& r : runs)
            values.push_back(field(r));
        return median(values);
    };
    const double our_download = pick(ours, [](const OursRun& r) { return r.download; });
    const double our_unpack = pick(ours, [](const OursRun& r) { return r.unpack; });
    const double our_total = pick(ours, [](const OursRun& r) { return r.total; });
    const double extra = pick(ours, [](const OursRun& r) { return r.extra_mib; });
    const double curl = pick(tools, [](const ToolsRun& r) { return r.curl; });
    const double sum = pick(tools, [](const ToolsRun& r) { return r.sha256sum; });
    const double tar = pick(tools, [](const ToolsRun& r) { return r.bsdtar; });
    const double tools_total = pick(tools, [](const ToolsRun& r) { return r.total(); });
    // A ratio of two medians, not a median of per-run ratios: 3.3 s against 3.2 s is 1.03 and
    // passes, 3.6 s against 3.2 s is 1.125 and misses.
    const double ratio = our_total / tools_total;

    std::printf("\n%s: a %.1f MiB archive from a loopback TLS mirror, median of %d runs\n",
                std::string(row.label).c_str(), fs::file_size(archive_of(fixture, row)) / 1048576.0, runs);
    std::printf("  download and digest   ours %6.2f s   curl %6.2f s + sha256sum %6.2f s\n", our_download,
                curl, sum);
    std::printf("  unpack (and check)    ours %6.2f s   bsdtar %6.2f s\n", our_unpack, tar);
    std::printf("  total                 ours %6.2f s   tools %6.2f s   ratio %.2f (target <= %.2f)\n",
                our_total, tools_total, ratio, kMaxRatio);
    std::printf("  peak memory above idle during the install: %.1f MiB (target < %.0f MiB)\n\n", extra,
                kMaxExtraMib);
    // The ratio may equal its limit, but extra memory of exactly 16 MiB counts as a miss.
    return ratio <= kMaxRatio && extra < kMaxExtraMib;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program_name = "bench_engine";
    // atoi returns 0 for text that isn't a number, so the check below rejects it along with zero
    // and negative values.
    const int mib = argc > 1 ? std::atoi(argv[1]) : kDefaultMib;
    const int runs = argc > 2 ? std::atoi(argv[2]) : kDefaultRuns;
    if (mib <= 0 || runs <= 0) die("usage: bench_engine [MIB [RUNS]]");

    const Fixture fixture = make_fixture(mib);
    const auto& certs = testing::test_certificates({"localhost"});
    const Mirror mirror = start_mirror(fixture.dir / "mirror", certs);
    bool met = true;
    // bench_row stands on the left of && so that the second row still runs and prints after the
    // first has missed.
    for (const Row& row : kRows)
        met = bench_row(fixture, row, mirror, certs, runs) && met;
    mirror.process->send_signal(SIGTERM);
    mirror.process->wait();
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}
