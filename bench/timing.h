// Ratios of two timings taken in turn, so that both see the same state of a
// shared machine: each the smallest mean over short batches.
#pragma once

#include <algorithm>
#include <chrono>

namespace morvane::bench {

// The mean time of one call over a short batch.
template <typename F>
double batch_seconds(F &fn) {
  const int calls = 4;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < calls; c++) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}

// a's time over b's.
template <typename A, typename B>
double time_ratio(A &&a, B &&b) {
  double best_a = 1e9, best_b = 1e9;
  for (int round = 0; round < 25; round++) {
    best_a = std::min(best_a, batch_seconds(a));
    best_b = std::min(best_b, batch_seconds(b));
  }
  return best_a / best_b;
}

}  // namespace morvane::bench
