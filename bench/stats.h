// stats.h: order statistics of a bench's samples, and the CPU time a bench spends itself.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace velmoran::bench {

// The sample below which `share` of them lie (0.5 the median, 1 the largest); 0 without samples.
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size()));
    return values[std::min(values.size() - 1, at)];
}

// User and system seconds of this process, all its threads, none of its children.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each side's best round, in ms per call: `rounds` rounds of `calls` calls, the two sides taking turns
// within each round so that a shared machine loads both alike.
struct BestRounds {
    double ours = 1e300, floor = 1e300;
};
template <class Ours, class Floor>
BestRounds best_rounds(int rounds, int calls, Ours&& ours, Floor&& floor) {
    using Steady = std::chrono::steady_clock;
    auto ms_per_call = [calls](Steady::time_point start) {
        return std::chrono::duration<double, std::milli>(Steady::now() - start).count() / calls;
    };
    BestRounds best;
    for (int round = 0; round < rounds; ++round) {
        auto start = Steady::now();
        for (int i = 0; i < calls; ++i)
            ours();
        best.ours = std::min(best.ours, ms_per_call(start));
        start = Steady::now();
        for (int i = 0; i < calls; ++i)
            floor();
        best.floor = std::min(best.floor, ms_per_call(start));
    }
    return best;
}

}  // namespace velmoran::bench
