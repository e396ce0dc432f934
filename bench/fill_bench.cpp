// The fill against the memory limit: each kernel of the plug-in's table that
// the processor offers, at each distance ahead of a kernel that looks ahead,
// and func_proc of the shipped plug-in with the multi-thread box off (the
// kernel it chose as it loaded for the picture's size, or the one
// MORVANE_KERNEL names), beside an in-place read-modify-write pass and memset
// over the same bytes. Each fill reports its time as a ratio to the pass
// (x_pass); every row but the plain loop's also its time over the plain
// loop's (x_plain), and the plug-in's over the fastest kernel's (x_best). The
// ratios of one picture size come from all of its fills timed side by side,
// taking turns. Before the table: the kernels, and the choice the plug-in
// makes, made again here with its timings, and which it takes for each size.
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

// Every fill of one geometry over the same buffer, taking turns batch by
// batch for some rounds, each keeping its best batch: the in-place pass,
// memset, the plain loop, each kernel at each distance ahead, and func_proc
// of the shipped plug-in through the loader, on the calling thread. Ratios
// between them are of times taken side by side, so that a change in the
// machine's load falls on all of them alike.
class SideBySide {
 public:
  explicit SideBySide(const Geometry &g) : g_(g), buffer_(g), host_(test::descriptor(), ThreadService::absent) {
    host_.check[0] = 0;
    info_.pixels = reinterpret_cast<YC_PIXEL *>(buffer_.data());
    info_.width = g.width;
    info_.height = g.height;
    info_.pitch = g.pitch;
    add("pass", [this] { rmw_pass(buffer_.data(), buffer_.bytes()); });
    add("memset", [this] {
      std::memset(buffer_.data(), 0x33, buffer_.bytes());
      benchmark::ClobberMemory();
    });
    for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
      const FILL_KERNEL &k = fill_kernels[i];
      if (!k.offered()) continue;
      for (int32_t a = 0; a < fill_aheads_of(&k); a++)
        add(kernel_name(k, fill_aheads[a]), [this, &k, a] {
          k.fill(info_.pixels, g_.width, g_.height, g_.pitch, -1234, 567, fill_aheads[a]);
          benchmark::ClobberMemory();
        });
    }
    add("plugin", [this] {
      host_.calls.clear();
      host_.proc(info_);
      benchmark::ClobberMemory();
    });
    for (int round = 0; round < 15; round++)
      for (Fill &f : fills_) f.best = std::min(f.best, bench::batch_seconds(f.run));
  }
  // "avx512/ahead192", "plain"
  static std::string kernel_name(const FILL_KERNEL &k, int32_t ahead) {
    return std::string(k.name) + (k.looks_ahead ? "/ahead" + std::to_string(ahead) : "");
  }
  double seconds(const std::string &name) const {
    for (const Fill &f : fills_)
      if (f.name == name) return f.best;
    return 0;
  }
  // Of the kernels, the fastest.
  double fastest_kernel() const {
    double best = 1e9;
    for (const Fill &f : fills_)
      if (f.name != "pass" && f.name != "memset" && f.name != "plugin") best = std::min(best, f.best);
    return best;
  }

 private:
  struct Fill {
    std::string name;
    std::function<void()> run;
    double best = 1e9;
  };
  void add(std::string name, std::function<void()> run) { fills_.push_back({std::move(name), std::move(run)}); }
  Geometry g_;
  Buffer buffer_;
  StandinHost host_;
  FILTER_PROC_INFO info_{};
  std::vector<Fill> fills_;
};

// The side-by-side timings, each geometry's made when a row of it first asks.
class Timings {
 public:
  const SideBySide &of(const Geometry &g) {
    for (auto &[name, timed] : made_)
      if (name == g.name) return *timed;
    made_.emplace_back(g.name, std::make_unique<SideBySide>(g));
    return *made_.back().second;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<SideBySide>>> made_;
};

void rate(benchmark::State &state, const Geometry &g) {
  state.counters["pixels/s"] = benchmark::Counter(double(g.width) * g.height, benchmark::Counter::kIsIterationInvariantRate);
}

// One kernel of the table at one distance ahead, called directly; its time
// over the pass's (x_pass) and over the plain loop's (x_plain), side by side.
void kernel(benchmark::State &state, Timings *timings, const FILL_KERNEL *k, int32_t a, Geometry g) {
  Buffer buffer(g);
  auto *first = reinterpret_cast<YC_PIXEL *>(buffer.data());
  for (auto _ : state) {
    k->fill(first, g.width, g.height, g.pitch, -1234, 567, fill_aheads[a]);
    benchmark::ClobberMemory();
  }
  rate(state, g);
  const SideBySide &t = timings->of(g);
  const double mine = t.seconds(SideBySide::kernel_name(*k, fill_aheads[a]));
  state.counters["x_pass"] = mine / t.seconds("pass");
  if (k->fill != fill_rows_plain) state.counters["x_plain"] = mine / t.seconds("plain");
}

// func_proc of the shipped plug-in, through the loader, on the calling
// thread: the kernel it chose as it loaded for a picture of this size; its
// time over the pass's (x_pass), the plain loop's (x_plain) and the fastest
// kernel's (x_best), side by side.
void plugin(benchmark::State &state, Timings *timings, Geometry g) {
  Buffer buffer(g);
  StandinHost host(test::descriptor(), ThreadService::absent);
  host.check[0] = 0;
  FILTER_PROC_INFO info{};
  info.pixels = reinterpret_cast<YC_PIXEL *>(buffer.data());
  info.width = g.width;
  info.height = g.height;
  info.pitch = g.pitch;
  for (auto _ : state) {
    host.calls.clear();
    host.proc(info);
    benchmark::ClobberMemory();
  }
  rate(state, g);
  const SideBySide &t = timings->of(g);
  const double mine = t.seconds("plugin");
  state.counters["x_pass"] = mine / t.seconds("pass");
  state.counters["x_plain"] = mine / t.seconds("plain");
  state.counters["x_best"] = mine / t.fastest_kernel();
}

void pass(benchmark::State &state, Geometry g) {
  Buffer buffer(g);
  for (auto _ : state) rmw_pass(buffer.data(), buffer.bytes());
  rate(state, g);
}

void set(benchmark::State &state, Timings *timings, Geometry g) {
  Buffer buffer(g);
  for (auto _ : state) {
    std::memset(buffer.data(), 0x33, buffer.bytes());
    benchmark::ClobberMemory();
  }
  rate(state, g);
  const SideBySide &t = timings->of(g);
  state.counters["x_pass"] = t.seconds("memset") / t.seconds("pass");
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
  for (const Geometry &g : geometries) {
    const FILL_USE *use = fill_use_for(&choice, g.width, g.height);
    std::fprintf(stderr, "  %-20s %s: %s\n", g.name, use == &choice.in_cache ? "in the cache" : "from memory",
                 SideBySide::kernel_name(fill_kernels[use->kernel], use->ahead).c_str());
  }
}

// A row's name: kernel/NAME/SIZE, or kernel/NAME/aheadN/SIZE for a kernel that looks ahead.
std::string kernel_row(const FILL_KERNEL &k, int32_t a, const Geometry &g) {
  return "kernel/" + SideBySide::kernel_name(k, fill_aheads[a]) + "/" + g.name;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Timings timings;
  for (const auto &g : geometries) {
    benchmark::RegisterBenchmark((std::string("pass/") + g.name).c_str(), pass, g)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("memset/") + g.name).c_str(), set, &timings, g)->Unit(benchmark::kMicrosecond);
    for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
      const FILL_KERNEL *k = &fill_kernels[i];
      if (!k->offered()) continue;
      for (int32_t a = 0; a < fill_aheads_of(k); a++)
        benchmark::RegisterBenchmark(kernel_row(*k, a, g).c_str(), kernel, &timings, k, a, g)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("plugin/" + std::string(g.name)).c_str(), plugin, &timings, g)->Unit(benchmark::kMicrosecond);
  }
  print_choice();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
