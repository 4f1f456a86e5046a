// The 16 kHz conversion of 300 s of 48 kHz stereo beside sox's quick resampler on the same samples, and a
// transcription of a 10 s clip on a generated model, once it is loaded, beside whisper-cli from the same
// whisper.cpp tree with the same model, samples, threads and decoding choices (its total time less its
// load time), five times each by turns.
//
//     bench_speech MODEL    (prints the figures and the ratios; run by hand)
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech/capture.h"
#include "speech/transcribe.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::int16_t> noise(std::size_t count) {
    std::vector<std::int16_t> out(count);
    std::uint32_t state = 11;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(state) >> 17);
    }
    return out;
}

double run_timed(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16'000);
    u32(32'000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (const float s : samples)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32768.0f))));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_speech MODEL WHISPER_CLI\n");
        return 2;
    }
    const fs::path model = argv[1];
    const std::string whisper_cli = argv[2];
    const fs::path dir = fs::temp_directory_path() / fmt::format("velmoran-bench-speech-{}", ::getpid());
    fs::create_directories(dir);

    // 300 s of 48 kHz stereo: the longest recording.
    const auto raw = noise(48'000u * 2u * 300u);
    {
        std::ofstream(dir / "in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
    }
    std::vector<float> interleaved;
    interleaved.reserve(raw.size());
    for (const auto v : raw)
        interleaved.push_back(static_cast<float>(v) * 0x1p-15f);
    auto start = Clock::now();
    const auto converted = velmoran::speech::to_16k(velmoran::speech::mix_to_mono(interleaved, 2), 48'000);
    const double ours = seconds_since(start);
    const double sox =
        run_timed(fmt::format("sox -t raw -r 48000 -c 2 -e signed-integer -b 16 {} -t raw -e floating-point "
                              "-b 32 {} channels 1 rate -q 16000",
                              (dir / "in.raw").string(), (dir / "sox.raw").string()));
    std::printf(
        "conversion of 300 s, 48 kHz stereo: ours %.3f s (%zu samples), sox -q %.3f s: ratio %.2f (target <= "
        "1)\n",
        ours, converted.size(), sox, ours / sox);

    // A 10 s clip: the first run loads, the second is timed.
    // Ours gets the very samples whisper-cli reads back from the 16-bit file: the decoder's fallbacks
    // depend on the last bit of the input, so anything else compares two different decodings.
    std::vector<float> clip(converted.begin(), converted.begin() + 160'000);
    for (auto& s : clip)
        s = static_cast<float>(static_cast<std::int16_t>(s * 0.5f * 32767.0f)) / 32768.0f;
    velmoran::speech::ModelCache cache;
    auto first = velmoran::speech::transcribe(cache, model, clip);
    if (!first) std::fprintf(stderr, "transcription failed: %s\n", first.error().message.c_str());
    write_wav(dir / "clip.wav", clip);
    const int threads = velmoran::speech::decoding_threads(velmoran::speech::available_threads());
    const std::string cli_command = fmt::format(
        "{} -m {} -f {} -t {} -bo 1 -bs 1 -l auto -nfa -ng > {} 2> {}", whisper_cli, model.string(),
        (dir / "clip.wav").string(), threads, (dir / "cli.out").string(), (dir / "cli.err").string());
    // whisper_print_timings: "...:     load time =   12.34 ms" and "...:    total time = ...".
    auto cli_seconds = [&]() -> double {
        (void)run_timed(cli_command);
        const std::string log = read_all(dir / "cli.err");
        auto millis = [&log](std::string_view label) -> double {
            const auto at = log.find(label);
            if (at == std::string::npos) return -1;
            return std::strtod(log.c_str() + at + label.size(), nullptr);
        };
        const double load = millis("load time =");
        const double total = millis("total time =");
        return load >= 0 && total >= 0 ? (total - load) / 1000.0 : -1;
    };
    // Taking turns, so a change in the machine's load falls on both sides alike.
    constexpr int kRounds = 5;
    std::vector<double> ours_runs, cli_runs;
    for (int round = 0; round < kRounds; ++round) {
        start = Clock::now();
        auto again = velmoran::speech::transcribe(cache, model, clip);
        ours_runs.push_back(seconds_since(start));
        if (!again) std::fprintf(stderr, "transcription failed: %s\n", again.error().message.c_str());
        const double cli = cli_seconds();
        if (cli < 0) {
            std::printf("whisper-cli printed no timings\n");
            fs::remove_all(dir);
            return 1;
        }
        cli_runs.push_back(cli);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ours_median = median(ours_runs), cli_median = median(cli_runs);
    std::printf(
        "later transcriptions of 10 s on %d threads, median of %d in turns: ours %.3f s, whisper-cli total "
        "less load %.3f s: ratio %.2f (target <= 1.05)\n",
        threads, kRounds, ours_median, cli_median, ours_median / cli_median);
    fs::remove_all(dir);
    return 0;
}
