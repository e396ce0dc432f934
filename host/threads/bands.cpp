/*
 * Turns an estimate of the work's cost into a number of bands and runs a function over them,
 * directly on the caller when one band is enough.
 */
#include "host/threads/bands.h"

#include <algorithm>

namespace morvane {

int32_t band_count(int pool_size, int32_t rows, double work_seconds, double dispatch_seconds) {
  if (pool_size <= 1 || rows <= 1) return 1;
  const double dispatch = std::max(dispatch_seconds, 1e-6);
  if (!(work_seconds >= 4 * dispatch)) return 1;
  // With a dispatch of 10 µs, 55 µs of work gives 5 bands; 1 ms gives 100, cut to 32 on 8 threads
  // if there are that many rows.
  return static_cast<int32_t>(std::clamp(work_seconds / dispatch, 1.0, std::min(4.0 * pool_size, double(rows))));
}

int32_t Bands::count(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel) const {
  const double work = static_cast<double>(rows) * static_cast<double>(pixels_per_row) * seconds_per_pixel;
  return band_count(pool_.size(), rows, work, pool_.dispatch_seconds());
}

void Bands::for_rows(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel,
                     const std::function<void(int32_t, int32_t)> &fn) {
  const int32_t bands = count(rows, pixels_per_row, seconds_per_pixel);
  if (bands <= 1) {
    fn(0, rows);
    return;
  }
  pool_.run(bands, [&](int i) {
    const BandRows band = band_rows(rows, i, bands);
    fn(band.first, band.last);
  });
}

}  // namespace morvane
