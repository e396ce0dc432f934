// Progress on a terminal: one line kept up to date. Off by default when
// standard input or output is a pipe, since the program at its other end may
// write its own status to the same terminal (ffmpeg does); asked for there,
// or where standard error is no terminal, a whole line every few seconds
// that overwrites nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace morvane {

// The time a run has left, from its rate smoothed over the last several
// seconds. The first frames (codecs starting, their look-ahead filling) say
// little of the rest, so the rate is counted from the first frame done, and
// nothing is told before a few seconds of frames have been seen.
class TimeLeft {
 public:
  static constexpr double judge_after = 3.0;  // seconds of frames before an estimate
  static constexpr double smoothing = 5.0;    // seconds: the rate's time constant

  // `done` frames at `seconds` from the start of the run.
  void update(double seconds, int64_t done);
  // Seconds left for `total` frames, once there is enough of the run to judge.
  std::optional<double> left(int64_t total) const;

 private:
  std::optional<double> first_;  // when the first frame was done
  double last_seconds_ = 0;
  int64_t first_done_ = 0, last_done_ = 0;
  double rate_ = 0;  // frames a second, smoothed
};

// The progress line: by default on a terminal that no other program of a
// pipeline shares; on or off as asked.
enum class ProgressChoice { by_default, on, off };

class Progress {
 public:
  explicit Progress(ProgressChoice choice);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void files(size_t done, size_t total);
  void frames(int64_t done, int64_t total);  // total 0: unknown
  // A message on a line of its own, not glued to the progress line; any thread.
  void message(const std::string &text);

 private:
  using clock = std::chrono::steady_clock;
  void show(bool whole_line, const std::string &text);
  bool on_, in_place_;
  bool shown_ = false;
  clock::time_point start_, last_;
  TimeLeft left_;
  std::mutex mutex_;
};

}  // namespace morvane
