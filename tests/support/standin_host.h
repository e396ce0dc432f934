// A strict stand-in for the host application, for tests: it fills a FILTER
// record as the host does, offers HOST_FUNCS, and records every service call
// the plug-in makes, with the track and check values at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "host.h"
#include "host/plugin/host_record.h"

namespace morvane {

enum class ThreadService {
  pool,      // one real thread per worker, all running at once
  reversed,  // the workers one after another, last index first
  none_run,  // returns without running any worker
  absent,    // slot 51 is null
  custom,    // on_run decides
};

struct HostCall {
  enum Kind { convert, refresh, run } kind;
  std::array<int32_t, 3> track;  // as the host saw them during the call
  std::array<int32_t, 7> check;
  FILTER *fp = nullptr;           // refresh
  int32_t count = 0;              // convert
  RGB_PIXEL rgb{};                // convert
  MULTI_THREAD_FUNC *worker = nullptr;  // run
  void *param1 = nullptr, *param2 = nullptr;
};

class StandinHost : public HostRecord {
 public:
  explicit StandinHost(const FILTER &descriptor, ThreadService threads = ThreadService::pool,
                       int thread_count = 4);

  // Runs call with this host answering the services, as during a callback.
  uint32_t call_with(const std::function<uint32_t()> &call);

  void set_thread_service(ThreadService threads);
  std::vector<HostCall::Kind> call_kinds() const;

  int thread_count;
  ThreadService threads;
  std::vector<HostCall> calls;
  // When set, the conversion writes this pixel instead of converting; when
  // `convert_writes` is false it writes nothing at all.
  std::optional<YC_PIXEL> convert_result;
  bool convert_writes = true;
  // Runs inside refresh_window, after the call is recorded.
  std::function<void(StandinHost &)> on_refresh;
  // Runs the workers for ThreadService::custom.
  std::function<void(MULTI_THREAD_FUNC *worker, void *param1, void *param2)> on_run;
  // Thread ids that ran a worker, in the order the workers started.
  std::vector<std::thread::id> worker_threads;

 private:
  static int32_t HOST_CALL refresh_window(FILTER *fp);
  static int32_t HOST_CALL convert(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);
  static int32_t HOST_CALL run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2);
  HostCall snapshot(HostCall::Kind kind) const;
};

// Runs body(i) for every i in [0, count) on `count` threads released
// together, so the calls truly overlap. Returns when all have finished.
void run_at_once(int32_t count, const std::function<void(int32_t)> &body);

}  // namespace morvane
