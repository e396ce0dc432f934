// The command-line host's banded fill: func_proc with the multi-thread box on,
// handed to the host's pool, at 1, 2, 4 and all threads. Each reports its time
// as a ratio to the single-band fill on the calling thread, measured in turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosting/filter_host.h"
#include "timing.h"

namespace {

using namespace morvane;

struct Size {
  const char *name;
  int32_t width, height;
};
const Size sizes[] = {{"640x480", 640, 480}, {"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};

std::string &plugin_path() {
  static std::string path;
  return path;
}

void banded(benchmark::State &state, Size size, int threads) {
  Bands pool(threads), calling_thread(1);
  FilterHost pooled(plugin_path(), pool);
  FilterHost single(plugin_path(), calling_thread);  // one band, on this thread
  std::vector<YC_PIXEL> pixels(size_t(size.width) * size.height);
  auto pool_fill = [&] {
    pooled.tint(pixels.data(), size.width, size.height, size.width);
    benchmark::ClobberMemory();
  };
  auto one_band = [&] {
    single.tint(pixels.data(), size.width, size.height, size.width);
    benchmark::ClobberMemory();
  };
  for (auto _ : state) pool_fill();
  state.counters["x_one_band"] = bench::time_ratio(pool_fill, one_band);
  state.counters["bands"] = pool.count(size.height, size.width, FilterHost::fill_seconds_per_pixel);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_bench [benchmark flags] PLUGIN\n");
    return 2;
  }
  plugin_path() = argv[1];
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4};
  if (all > 4) counts.push_back(all);
  for (const auto &s : sizes)
    for (int n : counts)
      benchmark::RegisterBenchmark((std::string("pool/") + s.name + "/threads:" + std::to_string(n)).c_str(),
                                   banded, s, n)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
