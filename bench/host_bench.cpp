// The command-line host: the banded fill (func_proc with the multi-thread
// box on, handed to the host's pool, at 1, 2, 4 and all threads), each as a
// ratio to the single-band fill on the calling thread; and the video
// converters' kernels of this processor, 8-bit 4:2:0 to YC pixels and back,
// each as a ratio to the plain loops. MORVANE_KERNEL does not change these
// rows: every kernel the processor offers is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/colour/convert.h"
#include "host/filter/filter_host.h"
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

// One 8-bit 4:2:0 frame to YC pixels and back through `kernel`.
void convert_frame(benchmark::State &state, Size size, const ConvertKernel *kernel) {
  VideoFormat f;
  f.width = size.width;
  f.height = size.height;
  std::vector<uint8_t> y(size_t(f.width) * f.height, 100), u(size_t(f.chroma_width()) * f.chroma_height(), 120),
      v(u.size(), 140);
  FrameView view;
  view.y = {y.data(), f.width, 1, 0};
  view.u = {u.data(), f.chroma_width(), 1, 0};
  view.v = {v.data(), f.chroma_width(), 1, 0};
  std::vector<YC_PIXEL> yc(y.size());
  const VideoConverter with(f, *kernel), plain(f, plain_convert_kernel());
  auto run = [&](const VideoConverter &c) {
    return [&] {
      c.to_yc(view, 0, f.height, yc.data());
      c.from_yc(yc.data(), 0, f.chroma_height(), view);
      benchmark::ClobberMemory();
    };
  };
  auto fast = run(with);
  for (auto _ : state) fast();
  state.counters["x_plain"] = bench::time_ratio(fast, run(plain));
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
  for (const auto &s : sizes)
    for (const ConvertKernel &k : convert_kernels())
      if (k.offered())
        benchmark::RegisterBenchmark((std::string("convert/") + k.name + "/" + s.name).c_str(), convert_frame, s, &k)
            ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
