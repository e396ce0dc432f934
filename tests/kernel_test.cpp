// In the manner of checkasm: every fill kernel of the plug-in's table that
// this processor offers stores exactly what the plain loop stores, byte for
// byte, guard bytes included, on the calling thread and in bands; and the
// shipped plug-in, loaded as the host loads it, does too.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fill.h"
#include "plugin_library.h"
#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

// A picture that starts `offset` bytes past a 64-byte boundary, inside 256
// guard bytes before and 200 after; every byte comes from a seeded pattern.
class Canvas {
 public:
  Canvas(int32_t pitch, int32_t height, size_t offset, uint32_t seed)
      : size_(256 + size_t(pitch) * std::max(height, 0) * sizeof(YC_PIXEL) + 200), storage_(size_ + 128) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    region_ = storage_.data() + (((base + 63) & ~uintptr_t{63}) + offset - base);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_; i++) region_[i] = static_cast<unsigned char>(rng());
  }
  YC_PIXEL *pixels() { return reinterpret_cast<YC_PIXEL *>(region_ + 256); }
  std::vector<unsigned char> bytes() const { return {region_, region_ + size_}; }

 private:
  size_t size_;
  std::vector<unsigned char> storage_;
  unsigned char *region_;
};

std::string first_difference(const std::vector<unsigned char> &got, const std::vector<unsigned char> &want) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != want[i])
      return "byte " + std::to_string(static_cast<long>(i) - 256) + " from the first pixel is " +
             std::to_string(got[i]) + ", the plain loop leaves " + std::to_string(want[i]);
  return "";
}

struct Case {
  int32_t width, height, pitch;
  size_t offset;
  YC_PIXEL tint;
};

std::vector<Case> cases() {
  std::vector<Case> list;
  const YC_PIXEL tints[] = {{0, -1234, 567}, {0, -32768, 32767}, {0, 0x55AA, -0x55AB}};
  int t = 0;
  for (int32_t w = 0; w <= 70; w++)
    for (int32_t slack : {0, 1, 5})
      for (size_t offset : {0, 2, 4, 6, 10, 32, 62})
        list.push_back({w, 3, w + slack, offset, tints[t++ % 3]});
  for (int32_t w : {95, 96, 97, 127, 128, 129, 640, 1001, 1920})
    for (size_t offset : {0, 2, 58})
      list.push_back({w, 5, w + 3, offset, tints[t++ % 3]});
  list.push_back({33, 0, 33, 0, tints[0]});
  list.push_back({33, -4, 33, 0, tints[1]});
  list.push_back({-5, 4, 8, 2, tints[2]});
  return list;
}

// The buffer after func_proc of the shipped plug-in, on the calling thread or in bands.
std::vector<unsigned char> filled_by_plugin(const Case &c, ThreadService service, uint32_t seed) {
  Canvas canvas(c.pitch, c.height, c.offset, seed);
  StandinHost host(descriptor(), service, 3);
  host.check[0] = service == ThreadService::absent ? 0 : 1;
  host.convert_result = c.tint;
  FILTER_PROC_INFO info{};
  info.pixels = canvas.pixels();
  info.width = c.width;
  info.height = c.height;
  info.pitch = c.pitch;
  host.proc(info);
  return canvas.bytes();
}

// The buffer after one kernel, over the whole picture or in three bands.
std::vector<unsigned char> filled_by(FILL_ROWS *fill, const Case &c, bool bands, uint32_t seed) {
  Canvas canvas(c.pitch, c.height, c.offset, seed);
  if (c.height > 0) {
    const int32_t parts = bands ? 3 : 1;
    for (int32_t i = 0; i < parts; i++) {
      const int32_t begin = c.height * i / parts, end = c.height * (i + 1) / parts;
      fill(canvas.pixels() + int64_t(begin) * c.pitch, c.width, end - begin, c.pitch, c.tint.cb, c.tint.cr);
    }
  }
  return canvas.bytes();
}

const FILL_KERNEL &plain_kernel() { return fill_kernels[FILL_KERNEL_COUNT - 1]; }

TEST(Kernels, TheTableEndsWithThePlainLoopThatEveryProcessorOffers) {
  EXPECT_STREQ(plain_kernel().name, "plain");
  EXPECT_EQ(plain_kernel().level, FILL_LEVEL_PLAIN);
  EXPECT_EQ(choose_fill_kernel(FILL_LEVEL_PLAIN), &plain_kernel());
  for (int i = 0; i + 1 < FILL_KERNEL_COUNT; i++) EXPECT_GT(fill_kernels[i].level, fill_kernels[i + 1].level) << "fastest first";
}

TEST(Kernels, EveryKernelStoresWhatThePlainLoopStores) {
  int walked = 0;
  for (int k = 0; k < FILL_KERNEL_COUNT; k++) {
    const FILL_KERNEL &kernel = fill_kernels[k];
    if (kernel.level > cpu_level_limit() || !kernel.offered()) {
      std::printf("kernel %s: skipped, this processor lacks %s\n", kernel.name, kernel.needs);
      continue;
    }
    walked++;
    uint32_t seed = 1;
    for (const Case &c : cases()) {
      seed++;
      for (bool bands : {false, true})
        ASSERT_EQ(first_difference(filled_by(kernel.fill, c, bands, seed), filled_by(plain_kernel().fill, c, false, seed)), "")
            << kernel.name << ", " << c.width << "x" << c.height << " pitch " << c.pitch << " offset " << c.offset
            << (bands ? ", in bands" : "");
    }
  }
  EXPECT_GE(walked, 1);
}

TEST(Kernels, TheShippedPlugInStoresWhatThePlainLoopStores) {
  uint32_t seed = 1;
  for (const Case &c : cases()) {
    seed++;
    const auto reference = filled_by(plain_kernel().fill, c, false, seed);
    for (auto service : {ThreadService::absent, ThreadService::reversed})
      ASSERT_EQ(first_difference(filled_by_plugin(c, service, seed), reference), "")
          << c.width << "x" << c.height << " pitch " << c.pitch << " offset " << c.offset
          << (service == ThreadService::absent ? ", on the calling thread" : ", in bands");
  }
}

}  // namespace
}  // namespace morvane::test
