// Where a run's time went (--timings): the time of each stage as the thread
// that ran it saw it (a banded stage once, for all its bands), added up over
// frames and over the threads of a stream, and the wall-clock time of the run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace morvane {

class Timings {
 public:
  enum Stage { read, decode, to_yc, tint, from_yc, encode, write, stages };

  void add(Stage stage, std::chrono::steady_clock::duration d) {
    nanoseconds_[stage].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                                  std::memory_order_relaxed);
  }
  // "read 12.0 ms, decode 130.1 ms, ...; 520.0 ms in all"
  std::string report() const;

  // Times its own life into a stage; does nothing without a Timings.
  class Scope {
   public:
    Scope(Timings *timings, Stage stage) : timings_(timings), stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~Scope() {
      if (timings_) timings_->add(stage_, std::chrono::steady_clock::now() - start_);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    Timings *timings_;
    Stage stage_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  std::array<std::atomic<int64_t>, stages> nanoseconds_{};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace morvane
