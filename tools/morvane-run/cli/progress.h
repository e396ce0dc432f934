// Progress on a terminal: one line kept up to date, or, when standard output
// is a pipe whose other end may write to the same terminal (ffmpeg does), a
// line every few seconds that overwrites nothing. Nothing when standard error
// is not a terminal, or when asked to be quiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace morvane {

class Progress {
 public:
  explicit Progress(bool quiet);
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
  std::mutex mutex_;
};

}  // namespace morvane
