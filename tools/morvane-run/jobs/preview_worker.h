// A thread of the preview's own for its long work (pictures fitted and
// tinted, uploads read, downloads written), so that the loop that answers
// small requests never waits on it. The thread has a host record of its
// own (a record's callbacks are called one at a time) and runs what it is
// handed in turn; each piece of work loads the settings it was given.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace morvane {

class Bands;
class FilterHost;

// The plug-in's settings at the moment work was asked for, and the host's
// own strength of the tint (--strength).
struct PreviewSettings {
  std::array<int32_t, 3> tracks{};
  std::array<int32_t, 7> checks{};
  int strength = 100;
  bool operator==(const PreviewSettings &) const = default;
};

class PreviewWorker {
 public:
  using Work = std::function<void(FilterHost &host)>;
  // The thread and its host are made on the first post. Where the system
  // gives no thread (a process limit), work runs at once on the caller's
  // thread with `fallback`, the caller's host, whose settings are then the
  // ones the work was given.
  PreviewWorker(std::string plugin, int threads, FilterHost &fallback);
  ~PreviewWorker();  // what was handed over is done first
  PreviewWorker(const PreviewWorker &) = delete;
  PreviewWorker &operator=(const PreviewWorker &) = delete;

  void post(Work work);

 private:
  bool start();
  void run();

  std::string plugin_;
  int threads_;
  FilterHost &fallback_;
  std::unique_ptr<Bands> bands_;
  std::unique_ptr<FilterHost> host_;
  bool tried_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace morvane
