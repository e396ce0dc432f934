// Work in bands of whole rows on the host's persistent pool: how many bands
// a piece of work is worth, and running them. The plug-in's fill (through
// run_on_threads) and the conversions around it go by the same rule.
#pragma once

#include <cstdint>
#include <functional>

#include "host/threads/thread_pool.h"

namespace morvane {

// How many bands `rows` rows of work of `work_seconds` in all are worth on a
// pool of `pool_size` threads whose wake-up costs `dispatch_seconds`: one
// when waking the pool costs more than it saves, else enough (up to four per
// thread) that a thread that starts late holds nobody up. Never fewer than 1
// (a 0 would run no band at all) nor more than one per row.
int32_t band_count(int pool_size, int32_t rows, double work_seconds, double dispatch_seconds);

// Rows [first, last) of band i of n over `rows` rows: the plug-in's own rule,
// rows * i / n, the products in 64 bits.
struct BandRows {
  int32_t first, last;
};
inline BandRows band_rows(int32_t rows, int32_t i, int32_t n) {
  return {static_cast<int32_t>(int64_t{rows} * i / n), static_cast<int32_t>(int64_t{rows} * (i + 1) / n)};
}

class Bands {
 public:
  explicit Bands(int threads) : pool_(threads) {}

  int size() const { return pool_.size(); }
  // band_count for work of `seconds_per_pixel` on one core.
  int32_t count(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel) const;
  // fn(begin, end) over bands that cover rows [0, rows).
  void for_rows(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel,
                const std::function<void(int32_t, int32_t)> &fn);
  // fn(i) for every i in [0, count), at once on the pool's threads.
  void run(int32_t count, const std::function<void(int)> &fn) { pool_.run(count, fn); }

 private:
  ThreadPool pool_;
};

}  // namespace morvane
