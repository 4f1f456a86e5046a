// The relay's push rate on three corpora, beside the ceiling (simdjson's UTF-8 validation plus one
// copy of the bytes with U+FFFD written at faults it is told of, the least any relay must do) and
// Python's incremental decoder, printed side by
// side with ratios. Also the cost of one 512-byte push with the JSON-string escaping of its message.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "relay/buffer.h"

namespace {

constexpr std::size_t kCorpusBytes = 4 << 20;
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kSmallPiece = 512;

std::string ascii_prose(std::mt19937& rng) {
    static const char* kWords[] = {"the",   "model", "answers", "with",  "a",      "stream", "of",
                                   "text",  "that",  "arrives", "in",    "pieces", "and",    "is",
                                   "shown", "as",    "soon",    "as",    "it",     "comes,", "while",
                                   "code",  "like",  "x = 1;",  "stays", "\"as\"", "typed.", "\n"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    std::string text;
    while (text.size() < kCorpusBytes) {
        text += kWords[pick(rng)];
        text += ' ';
    }
    text.resize(kCorpusBytes);
    return text;
}

// Chinese and Japanese text with emoji between the sentences: three- and four-byte characters.
std::string cjk_and_emoji(std::mt19937& rng) {
    std::uniform_int_distribution<int> han(0x4E00, 0x9FFF), kana(0x3041, 0x3096), emoji(0x1F600, 0x1F64F),
        kind(0, 99);
    auto append = [](std::string& out, int cp) {
        if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    std::string text;
    while (text.size() < kCorpusBytes) {
        int k = kind(rng);
        if (k < 60) {
            append(text, han(rng));
        } else if (k < 85) {
            append(text, kana(rng));
        } else if (k < 95) {
            append(text, emoji(rng));
        } else {
            append(text, 0x3002);  // ideographic full stop
        }
    }
    return text;  // ends on a whole character, a little over the size
}

// Prose with accented words, CJK and emoji mixed in, with invalid bytes making up 1 % of the result:
// stray continuations, bytes that never start a character and leads with nothing after them, each
// put between two characters so that it is one fault of its own.
std::string mixed_with_invalid(std::mt19937& rng) {
    std::string prose = ascii_prose(rng);
    std::string cjk = cjk_and_emoji(rng);
    std::string text;
    std::uniform_int_distribution<int> kind(0, 99);
    std::size_t a = 0, c = 0;
    while (text.size() < kCorpusBytes) {
        int k = kind(rng);
        if (k < 70) {
            text.append(prose, a, 24);
            a = (a + 24) % (prose.size() - 24);
        } else if (k < 85) {
            text +=
                "caf\xC3\xA9 na\xC3\xAFve \xC3\xBC"
                "ber ";
        } else {
            // About twelve bytes of whole characters (the emoji make the characters' lengths vary).
            std::size_t end = c + 12;
            while ((static_cast<unsigned char>(cjk[end]) & 0xC0) == 0x80)
                ++end;
            text.append(cjk, c, end - c);
            c = end + 16 < cjk.size() ? end : 0;
        }
    }
    static const unsigned char kBreakers[] = {0x80, 0xBF, 0xC0, 0xFF, 0xE2, 0xF0, 0xF5};
    std::uniform_int_distribution<std::size_t> where(0, text.size() - 1),
        breaker(0, std::size(kBreakers) - 1);
    std::vector<std::size_t> spots(text.size() / 99);
    for (auto& spot : spots) {
        spot = where(rng);
        while (spot < text.size() && (static_cast<unsigned char>(text[spot]) & 0xC0) == 0x80)
            ++spot;
    }
    std::sort(spots.begin(), spots.end());
    std::string out;
    std::size_t from = 0;
    for (std::size_t spot : spots) {
        out.append(text, from, spot - from);
        out += static_cast<char>(kBreakers[breaker(rng)]);
        from = spot;
    }
    out.append(text, from, std::string::npos);
    return out;
}

struct Corpus {
    std::string name;
    std::string bytes;
};

const std::vector<Corpus>& corpora() {
    static const std::vector<Corpus> all = [] {
        std::mt19937 rng(1110);
        std::vector<Corpus> out;
        out.push_back({"ascii_prose", ascii_prose(rng)});
        out.push_back({"cjk_emoji", cjk_and_emoji(rng)});
        out.push_back({"mixed_1pct_invalid", mixed_with_invalid(rng)});
        return out;
    }();
    return all;
}

// One pass of the relay over a corpus in 4 KiB pieces.
void relay_pass(const std::string& data) {
    velmoran::relay::RelayBuffer buffer;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        std::string text = buffer.push(std::string_view(data).substr(at, kPiece));
        benchmark::DoNotOptimize(text.data());
    }
    benchmark::DoNotOptimize(buffer.flush());
}

// Where each piece of a corpus is at fault, found outside the timed passes by ICU's decoder: the
// maximal invalid subparts, each of which one U+FFFD stands for (the relay's rule), in pieces cut at
// the same places as the relay's.
struct Fault {
    std::uint32_t at;
    std::uint32_t length;
};
using PieceFaults = std::vector<std::vector<Fault>>;

PieceFaults faults_of(const std::string& data) {
    PieceFaults out;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const std::string_view piece = std::string_view(data).substr(at, kPiece);
        std::vector<Fault> faults;
        velmoran::utf8::each_character(piece, [&](int code_point, std::size_t offset, std::size_t length) {
            if (code_point < 0)
                faults.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
        });
        out.push_back(std::move(faults));
    }
    return out;
}

// The least a relay must do with each piece: check it, and copy it once with U+FFFD written for each
// fault. It is told where the faults are, so what it times is the check, the copy and the
// replacement, never the search a real relay makes for the faults.
void ceiling_pass(const std::string& data, const PieceFaults& faults) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    static constexpr std::size_t kShortCopy = 64;
    std::size_t index = 0;
    for (std::size_t at = 0; at < data.size(); at += kPiece, ++index) {
        std::string_view piece = std::string_view(data).substr(at, kPiece);
        bool valid = simdjson::validate_utf8(piece.data(), piece.size());
        std::string copy;
        if (valid) {
            copy.assign(piece);
        } else {
            const std::vector<Fault>& found = faults[index];
            copy.resize_and_overwrite(piece.size() * 3, [&](char* out, std::size_t room) {
                char* d = out;
                std::size_t from = 0;
                for (const Fault& f : found) {
                    // Short stretches as one fixed-size copy (the excess is overwritten next), which
                    // spares the general copy's size tests; the relay's decoder does the same.
                    const std::size_t length = f.at - from;
                    if (length <= kShortCopy && from + kShortCopy <= piece.size() &&
                        static_cast<std::size_t>(d - out) + kShortCopy <= room)
                        std::memcpy(d, piece.data() + from, kShortCopy);
                    else
                        std::memcpy(d, piece.data() + from, length);
                    d += length;
                    std::memcpy(d, kReplacement, 3);
                    d += 3;
                    from = f.at + f.length;
                }
                std::memcpy(d, piece.data() + from, piece.size() - from);
                return static_cast<std::size_t>(d + piece.size() - from - out);
            });
        }
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(copy.data());
    }
}

const PieceFaults& faults_of_corpus(std::size_t index);

// One push of 512 bytes and the escaping of its text into the channel message.
void push_small(const std::string& data, velmoran::relay::RelayBuffer& buffer, std::size_t& at) {
    std::string text = buffer.push(std::string_view(data).substr(at, kSmallPiece));
    std::string message = velmoran::relay::json_string(text);
    benchmark::DoNotOptimize(message.data());
    at += kSmallPiece;
    if (at >= data.size()) at = 0;
}

const Corpus& corpus_of(const benchmark::State& state) {
    return corpora()[static_cast<std::size_t>(state.range(0))];
}

const PieceFaults& faults_of_corpus(std::size_t index) {
    static const std::vector<PieceFaults> all = [] {
        std::vector<PieceFaults> out;
        for (const Corpus& corpus : corpora())
            out.push_back(faults_of(corpus.bytes));
        return out;
    }();
    return all[index];
}

void BM_Relay(benchmark::State& state) {
    const Corpus& corpus = corpus_of(state);
    for (auto _ : state)
        relay_pass(corpus.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes.size()));
    state.SetLabel(corpus.name);
}

void BM_Ceiling(benchmark::State& state) {
    const Corpus& corpus = corpus_of(state);
    const PieceFaults& faults = faults_of_corpus(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        ceiling_pass(corpus.bytes, faults);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes.size()));
    state.SetLabel(corpus.name);
}

void BM_Push512WithJsonEscape(benchmark::State& state) {
    const Corpus& corpus = corpus_of(state);
    velmoran::relay::RelayBuffer buffer;
    std::size_t at = 0;
    for (auto _ : state)
        push_small(corpus.bytes, buffer, at);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallPiece));
    state.SetLabel(corpus.name);
}

BENCHMARK(BM_Relay)->DenseRange(0, 2);
BENCHMARK(BM_Ceiling)->DenseRange(0, 2);
BENCHMARK(BM_Push512WithJsonEscape)->DenseRange(0, 2);

// The side-by-side figures: relay and ceiling passes alternate, and each keeps its best time, so a
// machine that is busy with other work slows both alike instead of skewing the ratio.
struct SideBySide {
    double relay_mb_per_s, ceiling_mb_per_s, small_push_ns;
};

template <class F>
double best_seconds(double& best, F pass) {
    auto start = std::chrono::steady_clock::now();
    pass();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    return seconds;
}

SideBySide side_by_side(const Corpus& corpus, const PieceFaults& faults) {
    constexpr int kRounds = 15;
    constexpr int kSmallPushes = 4000;
    double relay = 1e9, ceiling = 1e9, small = 1e9;
    velmoran::relay::RelayBuffer buffer;
    std::size_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
        best_seconds(relay, [&] { relay_pass(corpus.bytes); });
        best_seconds(ceiling, [&] { ceiling_pass(corpus.bytes, faults); });
        best_seconds(small, [&] {
            for (int i = 0; i < kSmallPushes; ++i)
                push_small(corpus.bytes, buffer, at);
        });
    }
    double bytes = static_cast<double>(corpus.bytes.size());
    return {bytes / relay / 1e6, bytes / ceiling / 1e6, small / kSmallPushes * 1e9};
}

std::map<std::string, double> python_rates() {
    std::map<std::string, double> rates;
    auto dir = std::filesystem::temp_directory_path() / "velmoran-bench-relay";
    std::filesystem::create_directories(dir);
    std::string command =
        std::string("/usr/bin/python3 ") + VELMORAN_BENCH_DIR + "/relay_python.py " + std::to_string(kPiece);
    for (const auto& corpus : corpora()) {
        std::ofstream(dir / corpus.name, std::ios::binary) << corpus.bytes;
        command += " " + (dir / corpus.name).string();
    }
    command += " > " + (dir / "python.txt").string();
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(dir / "python.txt");
        std::string name;
        double rate;
        while (in >> name >> rate)
            rates[name] = rate;
    }
    std::filesystem::remove_all(dir);
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto python = python_rates();

    std::printf("\nside by side, best of alternating rounds\n");
    std::printf("%-20s %12s %12s %10s %12s %10s %16s\n", "corpus (4 KiB)", "relay MB/s", "ceiling MB/s",
                "ceil/relay", "python MB/s", "relay/py", "512 B push+JSON");
    for (std::size_t i = 0; i < corpora().size(); ++i) {
        const Corpus& corpus = corpora()[i];
        SideBySide r = side_by_side(corpus, faults_of_corpus(i));
        double py = python.count(corpus.name) ? python[corpus.name] : 0;
        std::printf("%-20s %12.0f %12.0f %9.2fx %12.0f %9.1fx %13.0f ns\n", corpus.name.c_str(),
                    r.relay_mb_per_s, r.ceiling_mb_per_s, r.ceiling_mb_per_s / r.relay_mb_per_s, py,
                    py > 0 ? r.relay_mb_per_s / py : 0, r.small_push_ns);
    }
    std::printf(
        "targets: ceil/relay under 3x, relay/py over 1x, a 512-byte push with escaping under 1000 ns\n");
    benchmark::Shutdown();
    return 0;
}
