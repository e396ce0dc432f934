// A persistent pool: its threads are created once and woken for each run.
// Between runs a worker spins for a short while before it sleeps, so that
// back-to-back runs (the bands of one picture, the pictures of a stream) cost
// a few microseconds to hand out rather than a system call per thread.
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

  // The time a run of one short task per thread takes, measured when the
  // pool is made: what waking the pool costs.
  double dispatch_seconds() const { return dispatch_seconds_; }

 private:
  void worker();
  void drain(uint64_t generation);
  void finished();
  void wait_for(int count);
  void publish(uint64_t claim);
  void sleep_while(uint64_t generation);
  double measure_dispatch();

  // generation << 32 | task count << 16 | next task to hand out. A thread
  // takes a task by raising the index of the generation it saw, so a thread
  // that wakes late takes nothing of a later run.
  std::atomic<uint64_t> claim_{0};
  std::atomic<int> done_{0};  // tasks of this run finished; where the caller sleeps (Linux)
  static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free);
  std::atomic<bool> stop_{false};
  // On Linux the threads sleep on a futex of wakes_, raised by every
  // publish, and count themselves in sleeping_.
  std::atomic<uint32_t> wakes_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> caller_sleeps_{false};
  // Elsewhere under a mutex, on condition variables.
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;  // for the caller, likewise
  int sleepers_ = 0;
  const Task *task_ = nullptr;  // written before the generation is published
  std::vector<std::thread> threads_;
  double dispatch_seconds_ = 0;
};

}  // namespace morvane
