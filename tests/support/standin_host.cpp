/*
 * Answers the plug-in's service calls from static functions that are passed no host, so each finds
 * its host through current_record() and casts it down; the current record must therefore be a
 * StandinHost. Each service first appends a snapshot to calls, then acts as the test configured
 * it, through a hook, a fixed result or the thread service chosen. The pool service hands its
 * workers to run_at_once, which holds them at a gate until all have started.
 */
#include "standin_host.h"

#include <condition_variable>
#include <mutex>

#include "host/colour/color_model.h"

namespace morvane {
namespace {

// Holds every thread until the last has arrived, so that the workers truly
// overlap. Mutex and condition variable rather than std::barrier, whose
// atomic wait can miss a wake-up in the Windows threads library.
class StartGate {
 public:
  // Good for one opening, as waiting_ stays at zero afterwards. Exactly count threads must arrive:
  // with fewer, those waiting never wake.
  explicit StartGate(int32_t count) : waiting_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int32_t waiting_;
};

}  // namespace

StandinHost::StandinHost(const FILTER &descriptor, ThreadService threads_, int thread_count_)
    : HostRecord(descriptor), thread_count(thread_count_), threads(threads_) {
  funcs.refresh_window = refresh_window;
  funcs.convert_rgb_to_yc = convert;
  set_thread_service(threads_);
}

void StandinHost::set_thread_service(ThreadService service) {
  threads = service;
  funcs.run_on_threads = service == ThreadService::absent ? nullptr : run_on_threads;
}

// The scope lasts until call has returned, so services called inside it can find this host.
uint32_t StandinHost::call_with(const std::function<uint32_t()> &call) {
  Scope scope(*this);
  return call();
}

std::vector<HostCall::Kind> StandinHost::call_kinds() const {
  std::vector<HostCall::Kind> kinds;
  for (const auto &c : calls) kinds.push_back(c.kind);
  return kinds;
}

HostCall StandinHost::snapshot(HostCall::Kind kind) const {
  HostCall c{kind, track, check};
  return c;
}

int32_t HOST_CALL StandinHost::refresh_window(FILTER *fp) {
  StandinHost &host = static_cast<StandinHost &>(current_record());
  HostCall c = host.snapshot(HostCall::refresh);
  c.fp = fp;
  // Recorded before the hook runs, so on_refresh already finds this call in calls.
  host.calls.push_back(c);
  if (host.on_refresh) host.on_refresh(host);
  return 1;
}

int32_t HOST_CALL StandinHost::convert(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count) {
  StandinHost &host = static_cast<StandinHost &>(current_record());
  HostCall c = host.snapshot(HostCall::convert);
  c.count = count;
  // Only the first input pixel is kept, whatever count is.
  c.rgb = *in;
  host.calls.push_back(c);
  if (!host.convert_writes) return 1;
  if (host.convert_result) {
    *out = *host.convert_result;
    return 1;
  }
  return morvane::convert_rgb_to_yc(out, in, count);
}

int32_t HOST_CALL StandinHost::run_on_threads(MULTI_THREAD_FUNC *worker, void *param1,
                                              void *param2) {
  StandinHost &host = static_cast<StandinHost &>(current_record());
  HostCall c = host.snapshot(HostCall::run);
  c.worker = worker;
  c.param1 = param1;
  c.param2 = param2;
  host.calls.push_back(c);
  const int32_t n = host.thread_count;
  switch (host.threads) {
    case ThreadService::pool: {
      std::mutex m;
      run_at_once(n, [&](int32_t i) {
        {
          // Guards worker_threads alone; the lock is released before the worker runs, or the
          // workers would take turns instead of overlapping.
          std::lock_guard lock(m);
          host.worker_threads.push_back(std::this_thread::get_id());
        }
        worker(i, n, param1, param2);
      });
      break;
    }
    case ThreadService::reversed:
      // On the calling thread: four workers run as 3, 2, 1, 0.
      for (int32_t i = n - 1; i >= 0; i--) worker(i, n, param1, param2);
      break;
    case ThreadService::custom:
      if (host.on_run) host.on_run(worker, param1, param2);
      break;
    case ThreadService::none_run:
    case ThreadService::absent:
      break;
  }
  return 1;
}

void run_at_once(int32_t count, const std::function<void(int32_t)> &body) {
  std::vector<std::thread> pool;
  StartGate start(count);
  for (int32_t i = 0; i < count; i++)
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  // Joining here keeps start and body, which the threads hold by reference, alive until the last
  // thread is done.
  for (auto &t : pool) t.join();
}

}  // namespace morvane
