/*
 * Runs numbered tasks on the caller and on workers that sleep on a condition variable between
 * runs. run publishes the task under the mutex with a new generation, and the threads taking part
 * claim indices from one atomic counter.
 */
#include "thread_pool.h"

#include <algorithm>

namespace morvane {

ThreadPool::ThreadPool(int threads) {
  for (int id = 0; id < threads - 1; id++) threads_.emplace_back([this, id] { worker(id); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto &t : threads_) t.join();
}

void ThreadPool::drain() {
  for (int i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) (*task_)(i);
}

void ThreadPool::run(int count, const Task &task) {
  if (count <= 0) return;
  // The caller takes a share too: 3 tasks on a pool of 8 need 2 helpers.
  const int helpers = std::min(count - 1, static_cast<int>(threads_.size()));
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    wanted_ = helpers;
    pending_ = helpers;
    ++generation_;
  }
  if (helpers > 0) wake_.notify_all();
  drain();
  std::unique_lock lock(mutex_);
  // Even with every index claimed, a helper may still be reading task_ and count_, so they must
  // not change before it reports.
  finished_.wait(lock, [this] { return pending_ == 0; });
}

void ThreadPool::worker(int id) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && id < wanted_); });
      if (stop_) return;
      seen = generation_;
    }
    drain();
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) finished_.notify_one();
  }
}

}  // namespace morvane
