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
  // The worker and what the plug-in hands it besides the picture, taken from
  // the hand-over and used while its call lasts, with pictures of our own.
  constexpr int32_t guard = 8;
  constexpr int16_t mark = 0x2345;
  long long geometries = 0, worker_calls = 0;
  StandinHost host(descriptor(), ThreadService::custom);
  host.convert_result = YC_PIXEL{0, mark, -mark};
  host.on_run = [&](MULTI_THREAD_FUNC *worker, void *, void *handed) {
    std::vector<YC_PIXEL> rows(300 + 2 * guard);
    std::vector<int32_t> stored(rows.size());
    for (int32_t h = 0; h <= 300; h++) {
      for (int32_t n = 1; n <= 64; n++) {
        for (auto &p : rows) p = {0x1111, 0, 0};
        std::fill(stored.begin(), stored.end(), 0);
        FILTER_PROC_INFO info{};
        info.pixels = rows.data() + guard;
        info.width = 1;
        info.height = h;
        info.pitch = 1;
        for (int32_t i = 0; i < n; i++) {
          worker(i, n, &info, handed);
          worker_calls++;
          // exactly the band's rows are stored, each once
          const int32_t begin = band_start(h, i, n), end = band_start(h, i + 1, n);
          const BandRows host_band = band_rows(h, i, n);
          ASSERT_TRUE(host_band.first == begin && host_band.last == end) << "height " << h << ", " << n << " workers, worker " << i;
          int32_t marked = 0;
          for (size_t r = 0; r < rows.size(); r++)
            if (rows[r].cb == mark) {
              marked++;
              stored[r]++;
              rows[r].cb = 0;
            }
          ASSERT_EQ(marked, end - begin) << "height " << h << ", " << n << " workers, worker " << i;
          for (int32_t r = begin; r < end; r++)
            ASSERT_EQ(stored[size_t(guard + r)], 1) << "height " << h << ", " << n << " workers, row " << r;
        }
        // no gap, nothing outside, y untouched
        for (int32_t r = -guard; r < 300 + guard; r++) {
          const YC_PIXEL &p = rows[guard + r];
          ASSERT_EQ(p.y, 0x1111) << "height " << h << ", " << n << " workers, row " << r;
          if (r < 0 || r >= h) ASSERT_EQ(stored[size_t(guard + r)], 0) << "height " << h << ", " << n << " workers, row " << r;
          else ASSERT_EQ(stored[size_t(guard + r)], 1) << "height " << h << ", " << n << " workers: row " << r << " left out";
        }
        geometries++;
      }
    }
  };
  Picture probe(1, 1, 1);
  host.proc(probe.info());
  ASSERT_GT(worker_calls, 0);
  report_figure("band_geometries", geometries);
  report_figure("band_worker_calls", worker_calls);
}

}  // namespace
}  // namespace morvane::test
