// The fill against the memory limit: each kernel of the plug-in's table that
// the processor offers, at each distance ahead of a kernel that looks ahead,
// and func_proc of the shipped plug-in with the multi-thread box off (the
// kernel it chose as it loaded for the picture's size, or the one
// MORVANE_KERNEL names), beside an in-place read-modify-write pass and memset
// over the same bytes. Each fill reports its time as a ratio to the pass.
// Every row but the plain loop's also gives its time over the plain loop's,
// and the plug-in's over the fastest kernel's, each pair timed in turn.
// Before the table: the kernels, and the choice the plug-in makes, made again
// here with its timings.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fill.h"
#include "standin_host.h"
#include "support.h"
#include "timing.h"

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
    {"7680x4320", 7680, 4320, 7680, 0},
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

using bench::time_ratio;

void report(benchmark::State &state, Buffer &buffer, const Geometry &g, const std::function<void()> &fill) {
  for (auto _ : state) fill();
  state.counters["x_pass"] = time_ratio(fill, [&] { rmw_pass(buffer.data(), buffer.bytes()); });
  state.counters["pixels/s"] = benchmark::Counter(double(g.width) * g.height, benchmark::Counter::kIsIterationInvariantRate);
}

// One kernel of the table at one distance ahead, called directly; besides
// x_pass, its time over the plain loop's (x_plain), taken in turn with it on
// the same buffer.
void kernel(benchmark::State &state, const FILL_KERNEL *k, int32_t ahead, Geometry g) {
  Buffer buffer(g);
  auto *first = reinterpret_cast<YC_PIXEL *>(buffer.data());
  const auto fill_with = [&](FILL_ROWS *fill, int32_t at) {
    return [=, &g] {
      fill(first, g.width, g.height, g.pitch, -1234, 567, at);
      benchmark::ClobberMemory();
    };
  };
  report(state, buffer, g, fill_with(k->fill, ahead));
  if (k->fill != fill_rows_plain)
    state.counters["x_plain"] = time_ratio(fill_with(k->fill, ahead), fill_with(fill_rows_plain, 0));
}

// func_proc of the shipped plug-in, through the loader, on the calling thread;
// besides x_pass, its time over the plain loop's (x_plain) and over the
// fastest kernel's (x_best), each taken in turn with it on the same buffer.
void plugin(benchmark::State &state, Geometry g) {
  Buffer buffer(g);
  StandinHost host(test::descriptor(), ThreadService::absent);
  host.check[0] = 0;
  FILTER_PROC_INFO info{};
  info.pixels = reinterpret_cast<YC_PIXEL *>(buffer.data());
  info.width = g.width;
  info.height = g.height;
  info.pitch = g.pitch;
  const auto proc = [&] {
    host.calls.clear();
    host.proc(info);
    benchmark::ClobberMemory();
  };
  report(state, buffer, g, proc);
  double over_best = 0;
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    const FILL_KERNEL &k = fill_kernels[i];
    if (!k.offered()) continue;
    for (int32_t a = 0; a < fill_aheads_of(&k); a++) {
      const double ratio = time_ratio(proc, [&] {
        k.fill(info.pixels, g.width, g.height, g.pitch, -1234, 567, fill_aheads[a]);
        benchmark::ClobberMemory();
      });
      over_best = std::max(over_best, ratio);
      if (std::strcmp(k.name, "plain") == 0) state.counters["x_plain"] = ratio;
    }
  }
  state.counters["x_best"] = over_best;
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

// The table of kernels and the choice, on stderr beside the benchmark's table.
void print_choice() {
  const auto start = std::chrono::steady_clock::now();
  const FILL_CHOICE choice = test::fill_choice_here();
  const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    const FILL_KERNEL &k = fill_kernels[i];
    std::fprintf(stderr, "kernel %-9s needs %-30s %-18s", k.name, k.needs, k.offered() ? "(offered here)" : "(not offered here)");
    if (choice.ticks[i] != 0) std::fprintf(stderr, " in the cache %6llu ticks", static_cast<unsigned long long>(choice.ticks[i]));
    for (int32_t a = 0; a < fill_aheads_of(&k); a++)
      if (choice.cold_ticks[i][a] != 0)
        std::fprintf(stderr, ", %d ahead from memory %6llu", fill_aheads[a], static_cast<unsigned long long>(choice.cold_ticks[i][a]));
    std::fprintf(stderr, "%s%s\n", i == choice.in_cache.kernel ? "  <- in the cache" : "",
                 i == choice.from_memory.kernel ? "  <- from memory" : "");
  }
  std::fprintf(stderr, "the plug-in's choice, made again here in %.0f us: %s\n", took, test::describe(choice).c_str());
}

// A row's name: kernel/NAME/SIZE, or kernel/NAME/aheadN/SIZE for a kernel that looks ahead.
std::string kernel_row(const FILL_KERNEL &k, int32_t a, const Geometry &g) {
  const std::string ahead = k.looks_ahead ? "ahead" + std::to_string(fill_aheads[a]) + "/" : "";
  return "kernel/" + std::string(k.name) + "/" + ahead + g.name;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto &g : geometries) {
    benchmark::RegisterBenchmark((std::string("pass/") + g.name).c_str(), pass, g)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("memset/") + g.name).c_str(), set, g)->Unit(benchmark::kMicrosecond);
    for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
      const FILL_KERNEL *k = &fill_kernels[i];
      if (!k->offered()) continue;
      for (int32_t a = 0; a < fill_aheads_of(k); a++)
        benchmark::RegisterBenchmark(kernel_row(*k, a, g).c_str(), kernel, k, fill_aheads[a], g)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("plugin/" + std::string(g.name)).c_str(), plugin, g)->Unit(benchmark::kMicrosecond);
  }
  print_choice();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
