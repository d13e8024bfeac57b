#pragma once
// The median wall time of `runs` calls of `once`; -1 as soon as one call fails.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace pixtrove::bench {

inline double median_ms(int runs, const std::function<bool()>& once) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!once()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace pixtrove::bench
