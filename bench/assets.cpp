// bench_assets: decoding the embedded frontend, the work behind every app:// answer. Three ways over the
// same Brotli streams, each decoding the whole table as many times over as makes kBytesPerRun:
//   ours      AssetTable::get, the streaming decode the window uses;
//   one-shot  libbrotlidec's BrotliDecoderDecompress into a buffer of the known size, the ceiling;
//   brotli -d the command-line tool on the streams written out as files, one run per file (Debian 12's
//             brotli 1.0.9 writes one file per -c), less as many runs on an empty stream (its
//             start-ups); it decodes the table once a round, so its time is scaled to the others' passes.
// The streams' folder goes on every way out, a failure's too.
// Rounds alternate so that all three meet the same load of a shared machine; each keeps its median.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/assets.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using velmoran::framework::AssetTable;
using velmoran::framework::frontend_assets;

// Enough decoded bytes per run that the tool's start-up is a small part of its time.
constexpr double kBytesPerRun = 50e6;
constexpr int kRounds = 15;
int g_passes = 1;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::size_t decode_ours(const AssetTable& table) {
    std::size_t bytes = 0;
    for (int pass = 0; pass < g_passes; ++pass)
        for (const auto& entry : table.entries())
            bytes += table.get(entry.key).value().size();
    return bytes;
}

std::size_t decode_one_shot(const AssetTable& table, const std::vector<std::size_t>& sizes) {
    std::size_t bytes = 0;
    std::vector<std::uint8_t> out(*std::max_element(sizes.begin(), sizes.end()));
    for (int pass = 0; pass < g_passes; ++pass) {
        auto entries = table.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string_view in = table.compressed(entries[i]);
            std::size_t size = sizes[i];
            if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                        out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
                throw std::runtime_error("a stream does not decode");
            bytes += size;
        }
    }
    return bytes;
}

std::string brotli_program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = std::min(dirs.find(':', start), dirs.size());
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "brotli";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// `brotli -d -c FILE > /dev/null`; the wall time in milliseconds.
double run_brotli(const std::string& program, const std::string& file) {
    std::vector<std::string> args = {program, "-d", "-c", file};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = Steady::now();
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start brotli");
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = ms_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("brotli -d failed");
    return ms;
}

// A folder removed when it goes out of scope, however the bench ends.
struct Folder {
    fs::path path;
    explicit Folder(fs::path p) : path(std::move(p)) {}
    Folder(const Folder&) = delete;
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main() {
    try {
        const AssetTable& table = frontend_assets();
        std::vector<std::size_t> sizes;
        std::size_t compressed = 0, plain = 0;
        for (const auto& entry : table.entries()) {
            sizes.push_back(table.get(entry.key).value().size());
            compressed += entry.size;
            plain += sizes.back();
        }
        g_passes = std::max(1, static_cast<int>(kBytesPerRun / std::max<std::size_t>(plain, 1)));
        std::printf("table: %zu files, %zu bytes compressed, %zu decoded; each run decodes it %d times\n",
                    sizes.size(), compressed, plain, g_passes);

        const std::string brotli = brotli_program();
        const Folder folder{fs::temp_directory_path() /
                            ("velmoran-bench-assets-" + std::to_string(::getpid()))};
        std::vector<std::string> once;
        std::string empty;
        if (!brotli.empty()) {
            fs::create_directories(folder.path);
            for (const auto& entry : table.entries()) {
                once.push_back((folder.path / (std::to_string(once.size()) + ".br")).string());
                write_file(once.back(), table.compressed(entry));
            }
            std::uint8_t stream[16];
            std::size_t n = sizeof stream;
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, 0,
                                  nullptr, &n, stream);
            empty = (folder.path / "empty.br").string();
            write_file(empty, std::string_view(reinterpret_cast<const char*>(stream), n));
        }

        std::vector<double> ours, one_shot, tool, tool_start;
        for (int round = 0; round < kRounds; ++round) {
            auto start = Steady::now();
            if (decode_ours(table) != plain * g_passes) throw std::runtime_error("ours decoded other sizes");
            ours.push_back(ms_since(start));
            start = Steady::now();
            if (decode_one_shot(table, sizes) != plain * g_passes) throw std::runtime_error("one-shot sizes");
            one_shot.push_back(ms_since(start));
            if (!brotli.empty()) {
                // A file's run and an empty run by turns, so both meet the same moments of the load.
                double files = 0, starts = 0;
                for (const auto& file : once) {
                    files += run_brotli(brotli, file);
                    starts += run_brotli(brotli, empty);
                }
                tool.push_back(files * g_passes);
                tool_start.push_back(starts * g_passes);
            }
        }
        const double mb = static_cast<double>(plain) * g_passes / 1e6;
        auto row = [&](const char* name, double ms, double ours_ms) {
            std::printf("%-10s %10.3f ms %9.1f MB/s   ours / this %.2f\n", name, ms, mb / (ms / 1000.0),
                        ours_ms / ms);
        };
        const double ours_ms = median(ours);
        row("ours", ours_ms, ours_ms);
        row("one-shot", median(one_shot), ours_ms);
        if (brotli.empty()) {
            std::printf("brotli -d  not installed (scripts/setup installs the brotli package)\n");
        } else {
            const double net = std::max(median(tool) - median(tool_start), 1e-3);
            row("brotli -d", net, ours_ms);
            std::printf(
                "           (%.3f ms in all, of which %.3f ms starting the tool, scaled to %d passes)\n",
                median(tool), median(tool_start), g_passes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_assets: %s\n", e.what());
        return 1;
    }
    return 0;
}
