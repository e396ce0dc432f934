// A persistent pool: its threads are created once and woken for each run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

class ThreadPool {
 public:
  using Task = std::function<void(int)>;

  // `threads` counts the calling thread: a pool of N runs tasks on the caller
  // and N - 1 threads of its own. A pool of 1 runs everything on the caller.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Runs task(i) for every i in [0, count) and returns when all have
  // finished, their stores visible to the caller. One run at a time.
  void run(int count, const Task &task);

 private:
  void worker(int id);
  void drain();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  int wanted_ = 0;   // workers taking part in the current run
  int pending_ = 0;  // of those, still draining
  const Task *task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace morvane
