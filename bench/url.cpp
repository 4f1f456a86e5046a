// Parse-and-serialise rate of the address parser on the test corpus, then the same corpus through
// Node's URL in one node process, printed side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "url/corpus.h"
#include "url/form.h"
#include "url/url.h"

namespace {

using velmoran::url::Url;

// The timing loop and the Node script are both given this count, so the two averages cover the
// same number of passes over the corpus.
constexpr int kSideBySideRounds = 200;

struct Prepared {
    std::string input;
    std::optional<Url> base;
};

// Loads the corpus on the first call and returns the same vector from then on. Base addresses are
// parsed here once, so a pass over the corpus parses only the inputs and not their bases again.
const std::vector<Prepared>& prepared() {
    static const std::vector<Prepared> cases = [] {
        std::vector<Prepared> out;
        for (const auto& c : velmoran::url::testing::load_corpus(VELMORAN_URL_TESTS).urls) {
            Prepared p{c.input, std::nullopt};
            if (c.base) p.base = *velmoran::url::parse(*c.base);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return cases;
}

// Adds up the lengths of the serialised addresses, so that every parse feeds a result the callers
// can hand to DoNotOptimize. An input that fails to parse counts as one byte: an href of 9 bytes
// and one failure give 10.
std::size_t parse_corpus_once() {
    std::size_t bytes = 0;
    for (const auto& c : prepared()) {
        auto parsed = velmoran::url::parse(c.input, c.base ? &*c.base : nullptr);
        bytes += parsed ? parsed->href().size() : 1;
    }
    return bytes;
}

void BM_ParseAndSerialiseCorpus(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_corpus_once());
    // One iteration is a whole pass, so items are passes times corpus size and the reported rate
    // is in addresses per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * prepared().size()));
}
BENCHMARK(BM_ParseAndSerialiseCorpus);

// Times form_decode alone: the queries are gathered before the loop starts. Inputs that fail to
// parse or have no query are left out. Each query is copied into its own string because the parsed
// address ends with its if statement.
void BM_FormDecodeQueries(benchmark::State& state) {
    std::vector<std::string> queries;
    for (const auto& c : prepared())
        if (auto u = velmoran::url::parse(c.input, c.base ? &*c.base : nullptr); u && u->query())
            queries.emplace_back(*u->query());
    for (auto _ : state)
        for (const auto& q : queries)
            benchmark::DoNotOptimize(velmoran::url::form_decode(q));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_FormDecodeQueries);

// Twenty untimed passes come first, so loading the corpus and filling the caches stay out of the
// measured time.
double our_ns_per_address() {
    for (int i = 0; i < 20; ++i)
        benchmark::DoNotOptimize(parse_corpus_once());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSideBySideRounds; ++i)
        benchmark::DoNotOptimize(parse_corpus_once());
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    // Mean time for one address. With 500 addresses, 200 rounds make 100,000 parses, so 50 ms in
    // total would give 500 ns.
    return elapsed.count() / (kSideBySideRounds * static_cast<double>(prepared().size()));
}

// Gives nothing when no node is found or the script prints nothing. The corpus is loaded again
// because node_request takes the corpus entries themselves, not the prepared ones. The first
// printed line is read as nanoseconds per address.
std::optional<double> node_ns_per_address() {
    const std::string node = velmoran::url::testing::find_node();
    if (node.empty()) return std::nullopt;
    std::vector<std::string> requests;
    for (const auto& c : velmoran::url::testing::load_corpus(VELMORAN_URL_TESTS).urls)
        requests.push_back(velmoran::url::testing::node_request(c));
    const auto printed = velmoran::url::testing::run_node(node, VELMORAN_URL_BENCH "/url_node.js", requests,
                                                          std::to_string(kSideBySideRounds));
    if (printed.empty()) return std::nullopt;
    return std::strtod(printed.front().c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double ours = our_ns_per_address();
    std::printf("\naddress corpus: %zu addresses, %d rounds\n", prepared().size(), kSideBySideRounds);
    std::printf("  velmoran::url::parse + href  %8.1f ns per address\n", ours);
    if (const auto node = node_ns_per_address()) {
        std::printf("  node URL + href              %8.1f ns per address\n", *node);
        // Above 1 means ours is faster: 900 ns for Node against 600 ns for ours prints 1.50.
        std::printf("  ratio (node / ours)          %8.2f\n", *node / ours);
    } else {
        std::printf("  node URL: not measured (node is not on PATH)\n");
    }
    return 0;
}
