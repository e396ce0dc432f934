// The fill against the memory limit: func_proc with the multi-thread box off,
// for each kernel, beside an in-place read-modify-write pass and memset over
// the same bytes. Each fill also reports its time as a ratio to the pass.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin_library.h"
#include "standin_host.h"

namespace {

using namespace morvane;

struct Geometry {
  const char *name;
  int32_t width, height, pitch;
  size_t offset_bytes;  // of the first pixel from a 64-byte boundary
};

const Geometry geometries[] = {
    {"640x480", 640, 480, 640, 0},
    {"1920x1080", 1920, 1080, 1920, 0},
    {"1920x1080/pitch+64", 1920, 1080, 1984, 0},
    {"1920x1080/off2", 1920, 1080, 1920, 2},
    {"3840x2160", 3840, 2160, 3840, 0},
};

// A picture buffer whose first pixel sits offset_bytes past a 64-byte boundary.
class Buffer {
 public:
  explicit Buffer(const Geometry &g)
      : bytes_(size_t(g.pitch) * g.height * sizeof(YC_PIXEL)), storage_(new unsigned char[bytes_ + 128]) {
    auto base = reinterpret_cast<uintptr_t>(storage_.get());
    data_ = reinterpret_cast<unsigned char *>(((base + 63) & ~uintptr_t{63}) + g.offset_bytes);
    std::memset(data_, 0x5A, bytes_);
  }
  unsigned char *data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_;
  std::unique_ptr<unsigned char[]> storage_;
  unsigned char *data_;
};

// Every 64-bit word of the picture read, added to zero and written back.
__attribute__((target("avx2"))) void rmw_pass(unsigned char *p, size_t bytes) {
  __m256i zero = _mm256_setzero_si256();
  __asm__("" : "+x"(zero));  // the compiler may not see that it is zero
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    auto *q = reinterpret_cast<__m256i *>(p + i);
    _mm256_storeu_si256(q, _mm256_add_epi64(_mm256_loadu_si256(q), zero));
  }
  for (; i < bytes; i++) p[i] = static_cast<unsigned char>(p[i] + 0);
  benchmark::ClobberMemory();
}

// The ratio of a's time to b's, each the smallest mean over short batches
// taken in turn, so that both see the same state of a shared machine.
template <typename A, typename B>
double time_ratio(A &&a, B &&b) {
  auto batch = [](auto &fn) {
    const int calls = 4;
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; c++) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
  };
  double best_a = 1e9, best_b = 1e9;
  for (int round = 0; round < 25; round++) {
    best_a = std::min(best_a, batch(a));
    best_b = std::min(best_b, batch(b));
  }
  return best_a / best_b;
}

struct Plugin {
  std::string name;
  std::unique_ptr<PluginLibrary> library;
};

std::vector<Plugin> &plugins() {
  static std::vector<Plugin> list;
  return list;
}

void fill(benchmark::State &state, const Plugin *plugin, Geometry g) {
  Buffer buffer(g);
  StandinHost host(*plugin->library->filter_table(), ThreadService::absent);
  host.check[0] = 0;
  FILTER_PROC_INFO info{};
  info.pixels = reinterpret_cast<YC_PIXEL *>(buffer.data());
  info.width = g.width;
  info.height = g.height;
  info.pitch = g.pitch;
  auto proc = [&] {
    host.calls.clear();
    host.proc(info);
    benchmark::ClobberMemory();
  };
  for (auto _ : state) proc();
  state.counters["x_pass"] = time_ratio(proc, [&] { rmw_pass(buffer.data(), buffer.bytes()); });
  state.counters["pixels/s"] = benchmark::Counter(double(g.width) * g.height, benchmark::Counter::kIsIterationInvariantRate);
}

void pass(benchmark::State &state, Geometry g) {
  Buffer buffer(g);
  for (auto _ : state) rmw_pass(buffer.data(), buffer.bytes());
  state.counters["pixels/s"] = benchmark::Counter(double(g.width) * g.height, benchmark::Counter::kIsIterationInvariantRate);
}

void set(benchmark::State &state, Geometry g) {
  Buffer buffer(g);
  for (auto _ : state) {
    std::memset(buffer.data(), 0x33, buffer.bytes());
    benchmark::ClobberMemory();
  }
  state.counters["pixels/s"] = benchmark::Counter(double(g.width) * g.height, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char **argv) {
  // argv after the benchmark flags: the plug-in libraries to compare.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; i++) {
    std::string path = argv[i];
    std::string name = path.substr(path.find_last_of('/') + 1);
    plugins().push_back({name.substr(0, name.find('.')), std::make_unique<PluginLibrary>(path)});
  }
  for (const auto &g : geometries) {
    benchmark::RegisterBenchmark((std::string("pass/") + g.name).c_str(), pass, g)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("memset/") + g.name).c_str(), set, g)->Unit(benchmark::kMicrosecond);
    for (const auto &p : plugins())
      benchmark::RegisterBenchmark(("fill/" + p.name + "/" + g.name).c_str(), fill, &p, g)
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
