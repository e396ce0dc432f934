// What the adapters stand on, apart from their hosts: packed RGBA (8-bit and
// float) to and from the host's YC pixels, the plug-in found from a shared
// object's own file, presets as another host's parameter names them, and one
// filter called from many threads at once, each call with a tint of its own.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/colour/color_model.h"
#include "host/colour/convert.h"
#include "host/filter/shared_filter.h"
#include "host/filter/tint.h"
#include "host/plugin/plugin_path.h"
#include "host/plugin/presets.h"
#include "host/threads/shared_bands.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace {

// Mid-range colours, each pixel its own, and an alpha unlike its colour.
std::vector<uint8_t> rgba8_picture(int32_t width, int32_t height, int seed = 0) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; i++) {
    p[4 * i + 0] = uint8_t(60 + (i * 7 + seed) % 130);
    p[4 * i + 1] = uint8_t(60 + (i * 11 + 3 * seed) % 130);
    p[4 * i + 2] = uint8_t(60 + (i * 5 + 7 * seed) % 130);
    p[4 * i + 3] = uint8_t(i * 37 + 11);
  }
  return p;
}

TEST(PackedRgba, EightBitIsTheHostsColourModelAndAlphaComesFromTheInput) {
  const int32_t w = 7, h = 3;
  const std::vector<uint8_t> in = rgba8_picture(w, h);
  std::vector<YC_PIXEL> yc(size_t(w) * h);
  rgba8_to_yc(in.data(), w, 1, 3, yc.data());  // rows 1 and 2 only
  const ColorModel model(255);
  for (size_t i = w; i < yc.size(); i++) {
    const YC_PIXEL want = model.to_yc({in[4 * i], in[4 * i + 1], in[4 * i + 2]});
    EXPECT_EQ(yc[i].y, want.y);
    EXPECT_EQ(yc[i].cb, want.cb);
    EXPECT_EQ(yc[i].cr, want.cr);
  }
  std::vector<uint8_t> out(in.size(), 0xA5);
  yc_to_rgba8(yc.data(), w, 1, 3, in.data(), out.data());
  for (size_t i = 0; i < size_t(w) * 4; i++) EXPECT_EQ(out[i], 0xA5) << "row 0 was not asked for";
  for (size_t i = size_t(w) * 4; i < out.size(); i++) EXPECT_EQ(out[i], in[i]) << "sample " << i;  // 8 bits come back whole
}

TEST(PackedRgba, FloatKeepsWhatLiesBeyondBlackAndWhite) {
  const struct {
    float r, g, b;
  } colours[] = {{0, 0, 0}, {1, 1, 1}, {0.25f, 0.5f, 0.75f}, {2, 2, 2}, {1.5f, 0.2f, -0.1f}, {6, 0, 0}};
  const int32_t w = int32_t(std::size(colours));
  std::vector<float> in(size_t(w) * 4);
  for (int32_t i = 0; i < w; i++) {
    in[4 * i] = colours[i].r, in[4 * i + 1] = colours[i].g, in[4 * i + 2] = colours[i].b;
    in[4 * i + 3] = 0.125f * float(i);
  }
  std::vector<YC_PIXEL> yc(static_cast<size_t>(w));
  rgba_float_to_yc(in.data(), w, 0, 1, yc.data());
  EXPECT_EQ(yc[1].y, YC_ONE);  // white
  EXPECT_EQ(yc[1].cb, 0);
  EXPECT_EQ(yc[3].y, 2 * YC_ONE);  // twice white, not clipped
  std::vector<float> out(in.size(), -9);
  yc_to_rgba_float(yc.data(), w, 0, 1, in.data(), out.data());
  for (size_t i = 0; i < out.size(); i++) {
    if (i % 4 == 3)
      EXPECT_EQ(out[i], in[i]) << "alpha of pixel " << i / 4;
    else
      EXPECT_NEAR(out[i], in[i], 1.5 / YC_ONE) << "sample " << i;  // the host's steps of 1/4096
  }
}

TEST(PresetParameter, NamesCustomAndNothing) {
  EXPECT_EQ(preset_parameter(""), std::optional<const Preset *>(nullptr));
  EXPECT_EQ(preset_parameter("custom"), std::optional<const Preset *>(nullptr));
  for (const Preset &p : presets) EXPECT_EQ(preset_parameter(p.name), std::optional<const Preset *>(&p)) << p.name;
  for (const char *wrong : {"Sepia", "lapis ", "none", "1"}) EXPECT_FALSE(preset_parameter(wrong)) << wrong;
  EXPECT_EQ(preset_names(), "sepia, bw, vermilion, crimson, golden, lapis");
}

// The file of a library the loader mapped, from an address inside it; the
// places from that file's folder, in order.
TEST(PluginPath, ASharedObjectFindsItsOwnFile) {
  void *handle = dlopen(MORVANE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(handle) << dlerror();
  const void *inside = dlsym(handle, "GetFilterTable");
  ASSERT_TRUE(inside);
  const char *saved = std::getenv("MORVANE_PLUGIN");
  const std::string kept = saved ? saved : "";
  unsetenv("MORVANE_PLUGIN");
  const PluginSearch search = library_plugin_search(inside, {"../elsewhere/morvane.so", "morvane.so"});
  if (saved) setenv("MORVANE_PLUGIN", kept.c_str(), 1);
  const fs::path file = fs::canonical(MORVANE_PLUGIN_PATH);
  EXPECT_EQ(search.own_file, file);
  const std::vector<fs::path> places = plugin_places(search);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0], file.parent_path().parent_path() / "elsewhere" / "morvane.so");
  EXPECT_EQ(find_plugin(search), file.string()) << "the second place is the plug-in itself";
  dlclose(handle);
}

// The tint of a picture as one host on one thread makes it.
std::vector<uint8_t> tinted_alone(const std::vector<uint8_t> &in, int32_t w, int32_t h, const TintSetting &s) {
  Bands one(1);
  FilterHost host(MORVANE_PLUGIN_PATH, one);
  set_tint(host, s);
  std::vector<uint8_t> out(in.size());
  std::vector<YC_PIXEL> yc;
  tint_rgba8(host, in.data(), out.data(), w, h, yc);
  return out;
}

// Threads call one filter at once, each with its own tint and picture, as
// MLT's slices and GEGL's threads do; the pool goes to one call at a time.
TEST(SharedFilter, CallsAtOnceEachWithItsOwnTint) {
  const int32_t w = 160, h = 90;
  auto bands = std::make_shared<SharedBands>(4);
  SharedFilter filter(MORVANE_PLUGIN_PATH, bands);
  EXPECT_EQ(start_setting(filter.descriptor()).rgb, (std::array<int32_t, 3>{107, 74, 43}));
  std::vector<TintSetting> settings;
  for (const Preset &p : presets) settings.push_back({&p, {}});
  settings.push_back({nullptr, {200, 30, 90}});
  settings.push_back({nullptr, {0, 255, 255}});
  const int threads = int(settings.size());
  std::vector<std::vector<uint8_t>> inputs, wanted;
  for (int t = 0; t < threads; t++) {
    inputs.push_back(rgba8_picture(w, h, t));
    wanted.push_back(tinted_alone(inputs.back(), w, h, settings[size_t(t)]));
  }
  std::vector<std::vector<uint8_t>> got(static_cast<size_t>(threads));
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++)
      workers.emplace_back([&, t] {
        for (int round = 0; round < 20; round++) {
          std::vector<uint8_t> out(inputs[size_t(t)].size());
          SharedFilter::Call call = filter.call(settings[size_t(t)]);
          tint_rgba8(call.host(), inputs[size_t(t)].data(), out.data(), w, h, call.yc());
          got[size_t(t)] = std::move(out);
        }
      });
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(got[size_t(t)], wanted[size_t(t)]) << "thread " << t;
}

// In place, as a host that hands one buffer for both.
TEST(SharedFilter, InPlaceIsTheSameAsApart) {
  const int32_t w = 33, h = 17;
  SharedFilter filter(MORVANE_PLUGIN_PATH, std::make_shared<SharedBands>(3));
  const TintSetting lapis{find_preset("lapis"), {}};
  std::vector<uint8_t> picture = rgba8_picture(w, h);
  const std::vector<uint8_t> want = tinted_alone(picture, w, h, lapis);
  SharedFilter::Call call = filter.call(lapis);
  tint_rgba8(call.host(), picture.data(), picture.data(), w, h, call.yc());
  EXPECT_EQ(picture, want);
}

}  // namespace
}  // namespace morvane::test
