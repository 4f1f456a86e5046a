// stats.h: order statistics of a bench's samples, and the CPU time a bench spends itself.
#pragma once
#include <sys/resource.h>

#include <algorithm>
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

}  // namespace velmoran::bench
