// stats.h: order statistics of a bench's samples.
#pragma once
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

}  // namespace velmoran::bench
