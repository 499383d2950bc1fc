// Nearest-rank quantiles, shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench
{

// The value at quantile q (0 to 1) of values sorted in ascending order,
// which must not be empty.
inline double quantile(const std::vector<double> &sorted, double q)
{
    auto i = static_cast<size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace bench
