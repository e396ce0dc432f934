// The host's persistent pool: every task runs exactly once per run, its
// stores are visible to the caller when run returns, and run after run the
// pool hands out no task of one run to another.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(ThreadPool, DispatchCostIsMeasured) {
  EXPECT_EQ(ThreadPool(1).dispatch_seconds(), 0.0);
  const ThreadPool pool(3);
  EXPECT_GT(pool.dispatch_seconds(), 0.0);
  EXPECT_LT(pool.dispatch_seconds(), 1.0);
}

}  // namespace
}  // namespace morvane::test
