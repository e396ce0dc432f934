// Every height from 0 to 300 with every worker count from 1 to 64: each worker
// stores exactly the rows of its band, and the bands tile the picture. The
// command-line host converts each band's pixels around its worker by its own
// band_rows, so that must give the same rows.
#include <gtest/gtest.h>

#include "host/threads/bands.h"
#include "figures.h"
#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

// The band of worker i: rows [h*i/n, h*(i+1)/n), computed here apart from the plug-in.
int32_t band_start(int32_t h, int32_t i, int32_t n) { return static_cast<int32_t>(int64_t{h} * i / n); }

TEST(Bands, TileEveryHeightForEveryWorkerCount) {
  // The worker, taken from the hand-over, then called with pictures and tints of our own.
  MULTI_THREAD_FUNC *worker = nullptr;
  {
    StandinHost host(descriptor(), ThreadService::custom);
    host.on_run = [&](MULTI_THREAD_FUNC *w, void *, void *) { worker = w; };
    Picture probe(1, 1, 1);
    host.proc(probe.info());
  }
  ASSERT_NE(worker, nullptr);

  constexpr int32_t guard = 8;
  long long geometries = 0, worker_calls = 0;
  std::vector<YC_PIXEL> rows(300 + 2 * guard);
  for (int32_t h = 0; h <= 300; h++) {
    for (int32_t n = 1; n <= 64; n++) {
      for (auto &p : rows) p = {0x1111, 0, 0};
      FILTER_PROC_INFO info{};
      info.pixels = rows.data() + guard;
      info.width = 1;
      info.height = h;
      info.pitch = 1;
      for (int32_t i = 0; i < n; i++) {
        const YC_PIXEL tint = {0, static_cast<int16_t>(i + 1), static_cast<int16_t>(-(i + 1))};
        worker(i, n, &info, const_cast<YC_PIXEL *>(&tint));
        worker_calls++;
        // exactly the band's rows carry this worker's mark
        const int32_t begin = band_start(h, i, n), end = band_start(h, i + 1, n);
        const BandRows host_band = band_rows(h, i, n);
        ASSERT_TRUE(host_band.first == begin && host_band.last == end) << "height " << h << ", " << n << " workers, worker " << i;
        int32_t marked = 0;
        for (size_t r = 0; r < rows.size(); r++) marked += rows[r].cb == i + 1;
        ASSERT_EQ(marked, end - begin) << "height " << h << ", " << n << " workers, worker " << i;
        for (int32_t r = begin; r < end; r++)
          ASSERT_EQ(rows[guard + r].cb, i + 1) << "height " << h << ", " << n << " workers, row " << r;
      }
      // no gap, nothing outside, y untouched
      for (int32_t r = -guard; r < 300 + guard; r++) {
        const YC_PIXEL &p = rows[guard + r];
        ASSERT_EQ(p.y, 0x1111) << "height " << h << ", " << n << " workers, row " << r;
        if (r < 0 || r >= h) ASSERT_EQ(p.cb, 0) << "height " << h << ", " << n << " workers, row " << r;
        else ASSERT_NE(p.cb, 0) << "height " << h << ", " << n << " workers: row " << r << " left out";
      }
      geometries++;
    }
  }
  report_figure("band_geometries", geometries);
  report_figure("band_worker_calls", worker_calls);
}

}  // namespace
}  // namespace morvane::test
