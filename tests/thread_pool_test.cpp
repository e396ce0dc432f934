// The host's persistent pool: every task runs exactly once per run, its
// stores are visible to the caller when run returns, and run after run the
// pool hands out no task of one run to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/threads/thread_pool.h"

namespace morvane::test {
namespace {

TEST(ThreadPool, EveryTaskOnceAndItsStoresVisible) {
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (int count : {0, 1, 2, 7, 64, 1000}) {
      std::vector<int> runs(count);  // plain stores: the pool must order them before run returns
      for (int round = 0; round < 50; round++) {
        pool.run(count, [&](int i) { runs[i]++; });
        for (int i = 0; i < count; i++)
          ASSERT_EQ(runs[i], round + 1) << threads << " threads, " << count << " tasks, task " << i;
      }
    }
  }
}

TEST(ThreadPool, MoreTasksThanOneGenerationCounts) {
  ThreadPool pool(4);
  const int count = 70000;
  std::vector<int> runs(count);
  pool.run(count, [&](int i) { runs[i]++; });
  for (int i = 0; i < count; i++) ASSERT_EQ(runs[i], 1) << "task " << i;
}

TEST(ThreadPool, BackToBackRunsOfDifferentSizesStayApart) {
  ThreadPool pool(6);
  std::atomic<long long> sum{0};
  long long want = 0;
  for (int round = 0; round < 2000; round++) {
    const int count = 1 + round % 13;
    pool.run(count, [&, round](int i) { sum.fetch_add(int64_t{round} * 100 + i, std::memory_order_relaxed); });
    for (int i = 0; i < count; i++) want += int64_t{round} * 100 + i;
    ASSERT_EQ(sum.load(), want) << "round " << round;
  }
}

// The best of `rounds` runs of one short task per thread: what the pool's
// own figure is to measure, measured here as a user of the pool would.
double best_run_of_one_task_each(ThreadPool &pool, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.run(pool.size(), [](int) { std::this_thread::yield(); });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The cost the bands are planned by is that of waking the pool's threads:
// the same run timed here gives the same figure, in the same units, within
// a factor of 8, and waking 63 threads costs more than waking one (a figure
// taken on the calling thread alone, or a constant, would not). A pool made
// while the machine is busy measures more than it costs: a few are made in
// turn, and the least figure of a small pool counts.
TEST(ThreadPool, DispatchCostIsMeasured) {
  EXPECT_EQ(ThreadPool(1).dispatch_seconds(), 0.0) << "a pool of one wakes nothing";
  std::vector<double> ratios;
  for (int round = 0; round < 5; round++) {
    ThreadPool pool(4);
    ASSERT_EQ(pool.size(), 4);
    const double here = best_run_of_one_task_each(pool, 200);
    ASSERT_GT(here, 0.0);
    ratios.push_back(pool.dispatch_seconds() / here);
    if (ratios.back() > 1 / 8.0 && ratios.back() < 8) break;
  }
  // the pool's own figure over the run timed here, round by round
  EXPECT_GT(ratios.back(), 1 / 8.0) << testing::PrintToString(ratios);
  EXPECT_LT(ratios.back(), 8.0) << testing::PrintToString(ratios);
  double many = 1e9, two = 1e9;
  for (int i = 0; i < 3; i++) many = std::min(many, ThreadPool(64).dispatch_seconds());
  for (int i = 0; i < 50 && !(many > 3 * two); i++) two = std::min(two, ThreadPool(2).dispatch_seconds());
  EXPECT_GT(many, 3 * two) << "64 threads: " << many * 1e6 << " us; 2 threads: " << two * 1e6 << " us";
}

}  // namespace
}  // namespace morvane::test
