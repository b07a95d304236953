// The nearest-rank percentile of a sample (p from 0 to 1), as the latency
// benchmarks print their p50 and p90; 0 for an empty sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace bench
