#include "host/threads/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define CPU_RELAX() _mm_pause()
#else
#define CPU_RELAX() ((void)0)
#endif

namespace morvane {
namespace {

constexpr int spin_rounds = 1 << 10;  // pauses before a thread sleeps: some tens of microseconds
constexpr uint64_t field = 0xFFFF;

uint64_t generation_of(uint64_t claim) { return claim >> 32; }
int count_of(uint64_t claim) { return static_cast<int>((claim >> 16) & field); }
int index_of(uint64_t claim) { return static_cast<int>(claim & field); }

}  // namespace

ThreadPool::ThreadPool(int threads) {
  threads = std::clamp(threads, 1, 1024);
  // Under a memory or process limit the system may give fewer threads than
  // asked for: work with those, down to the calling thread alone.
  try {
    for (int id = 0; id < threads - 1; id++) threads_.emplace_back([this] { worker(); });
  } catch (const std::system_error &) {
  }
  dispatch_seconds_ = measure_dispatch();
}

ThreadPool::~ThreadPool() {
  stop_.store(true, std::memory_order_relaxed);
  publish((generation_of(claim_.load()) + 1) << 32);
  for (auto &t : threads_) t.join();
}

// Sleeping: on Linux a futex of our own on a word that every publish
// raises, and the threads it wakes go straight back to work (the standard
// library's atomic wait yields the processor a dozen times before it
// sleeps: a system call each, and on a busy machine a switch to another
// program). Elsewhere a condition variable, since there the standard
// library's atomic wait can miss a notification (seen under wine); its woken
// threads take the mutex in turn.
#if defined(__linux__)
constexpr bool futex_wait = true;

void futex_sleep(void *word, uint32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(void *word, int threads) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0); }
#else
constexpr bool futex_wait = false;

void futex_sleep(void *, uint32_t) {}
void futex_wake(void *, int) {}
#endif

// Both sides of a sleep are sequentially consistent: a sleeper counts itself
// and then looks for the new generation, the publisher stores it and then
// looks for sleepers, so that one of the two sees the other.
void ThreadPool::publish(uint64_t claim) {
  claim_.store(claim, std::memory_order_seq_cst);
  if (futex_wait) {
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) > 0) futex_wake(&wakes_, INT_MAX);
    return;
  }
  // A thread that went to sleep before the store is woken; one that checks
  // after it, under the same mutex, sees the new generation.
  std::lock_guard lock(sleep_mutex_);
  if (sleepers_ > 0) wake_.notify_all();
}

void ThreadPool::sleep_while(uint64_t generation) {
  if (futex_wait) {
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      const uint32_t wakes = wakes_.load(std::memory_order_seq_cst);
      if (generation_of(claim_.load(std::memory_order_seq_cst)) != generation) break;
      futex_sleep(&wakes_, wakes);  // returns at once if a publish came between
    }
    sleeping_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::unique_lock lock(sleep_mutex_);
  sleepers_++;
  wake_.wait(lock, [&] { return generation_of(claim_.load(std::memory_order_acquire)) != generation; });
  sleepers_--;
}

double ThreadPool::measure_dispatch() {
  if (threads_.empty()) return 0;
  // One short task per thread: the time until the last of them is done.
  const Task brief = [](int) { std::this_thread::yield(); };
  double best = 1e9;
  for (int i = 0; i < 20; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    run(size(), brief);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void ThreadPool::drain(uint64_t generation) {
  uint64_t c = claim_.load(std::memory_order_acquire);
  while (generation_of(c) == generation && index_of(c) < count_of(c)) {
    if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_acquire)) {
      (*task_)(index_of(c));
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_of(c)) finished();
      c = claim_.load(std::memory_order_acquire);
    }
  }
}

// The last task of a run is done: the caller, if it sleeps, wakes.
void ThreadPool::finished() {
  if (futex_wait) {
    if (caller_sleeps_.load(std::memory_order_seq_cst)) futex_wake(&done_, 1);
    return;
  }
  std::lock_guard lock(sleep_mutex_);
  all_done_.notify_one();
}

// The caller, its own share done, spins for a while as the workers do and
// then sleeps until the last task is done, as they do: yielding instead
// costs a system call every few microseconds, and on a busy machine gives
// the processor away to another program each time.
void ThreadPool::wait_for(int count) {
  for (int spin = 0; spin < spin_rounds; spin++) {
    if (done_.load(std::memory_order_acquire) == count) return;
    CPU_RELAX();
  }
  if (futex_wait) {
    caller_sleeps_.store(true, std::memory_order_seq_cst);
    for (int d; (d = done_.load(std::memory_order_seq_cst)) != count;) futex_sleep(&done_, uint32_t(d));
    caller_sleeps_.store(false, std::memory_order_relaxed);
    return;
  }
  std::unique_lock lock(sleep_mutex_);
  all_done_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
}

void ThreadPool::run(int count, const Task &task) {
  if (count <= 0) return;
  if (threads_.empty() || count == 1) {
    for (int i = 0; i < count; i++) task(i);
    return;
  }
  if (count > static_cast<int>(field)) {
    // more tasks than one generation can count: run them in parts
    for (int base = 0; base < count; base += static_cast<int>(field)) {
      const Task part = [&task, base](int i) { task(base + i); };
      run(std::min(static_cast<int>(field), count - base), part);
    }
    return;
  }
  task_ = &task;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t generation = generation_of(claim_.load(std::memory_order_relaxed)) + 1;
  publish(generation << 32 | static_cast<uint64_t>(count) << 16);
  drain(generation);
  wait_for(count);
}

void ThreadPool::worker() {
  uint64_t seen = 0;
  for (;;) {
    uint64_t c;
    for (int spin = 0; generation_of(c = claim_.load(std::memory_order_acquire)) == seen; spin++) {
      if (spin < spin_rounds) {
        CPU_RELAX();
        continue;
      }
      sleep_while(seen);
    }
    seen = generation_of(c);
    if (stop_.load(std::memory_order_relaxed)) return;
    drain(seen);
  }
}

}  // namespace morvane
