// Every fill kernel the machine offers stores exactly what the plain loop
// stores, byte for byte, guard bytes included.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "plugin_library.h"
#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

struct KernelBuild {
  const char *kernel;
  const char *path;
};
const KernelBuild builds[] = {MORVANE_KERNEL_BUILDS};

bool cpu_offers(const std::string &kernel) {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  if (kernel == "avx512") return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
#endif
  return kernel == "plain";
}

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

// The buffer after func_proc, on the calling thread or in bands.
std::vector<unsigned char> filled(const PluginLibrary &library, const Case &c, ThreadService service, uint32_t seed) {
  Canvas canvas(c.pitch, c.height, c.offset, seed);
  StandinHost host(*library.filter_table(), service, 3);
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

TEST(Kernels, EveryKernelStoresWhatThePlainLoopStores) {
  const PluginLibrary *plain = nullptr;
  ASSERT_GT(std::size(builds), 1u) << "a build for every kernel";
  std::vector<std::pair<std::string, std::unique_ptr<PluginLibrary>>> libraries;
  for (const auto &b : builds) {
    if (!cpu_offers(b.kernel)) continue;
    libraries.emplace_back(b.kernel, std::make_unique<PluginLibrary>(b.path));
    if (std::string(b.kernel) == "plain") plain = libraries.back().second.get();
  }
  ASSERT_NE(plain, nullptr);
  uint32_t seed = 1;
  for (const Case &c : cases()) {
    seed++;
    const auto reference = filled(*plain, c, ThreadService::absent, seed);
    auto compare = [&](const PluginLibrary &lib, const std::string &name) {
      for (auto service : {ThreadService::absent, ThreadService::reversed})
        ASSERT_EQ(first_difference(filled(lib, c, service, seed), reference), "")
            << name << ", " << c.width << "x" << c.height << " pitch " << c.pitch << " offset " << c.offset
            << (service == ThreadService::absent ? ", on the calling thread" : ", in bands");
    };
    compare(plugin(), "the kernel the plug-in picks");
    for (const auto &[name, lib] : libraries) compare(*lib, name);
  }
}

}  // namespace
}  // namespace morvane::test
