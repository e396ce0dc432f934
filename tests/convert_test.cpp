// Video samples through the host's YC pixels and back, for every layout and
// depth the readers hand over: every sample value comes back as it was. And
// the host's strength, mixed in after the plug-in's fill, band by band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/colour/convert.h"
#include "host/filter/filter_host.h"
#include "host/filter/tint.h"
#include "support.h"

namespace morvane::test {
namespace {

struct Layout {
  const char *name;
  int log2_w, log2_h;
  bool grey, interleaved;  // interleaved: U and V in one plane, as NV12 and P010 have them
  int shift;               // P010 keeps its 10 bits at the top of 16
};

TEST(VideoConversion, EverySampleValueComesBack) {
  const Layout layouts[] = {{"4:2:0", 1, 1, false, false, 0}, {"4:2:2", 1, 0, false, false, 0},
                            {"4:4:4", 0, 0, false, false, 0}, {"4:1:1", 2, 0, false, false, 0},
                            {"grey", 0, 0, true, false, 0},   {"nv12", 1, 1, false, true, 0},
                            {"p010", 1, 1, false, true, 6}};
  for (const Layout &l : layouts)
    for (int bits : {8, 10, 12})
      for (bool full : {false, true}) {
        if (l.shift && bits != 10) continue;
        SCOPED_TRACE(testing::Message() << l.name << " " << bits << "-bit " << (full ? "full" : "limited"));
        VideoFormat f;
        f.log2_chroma_w = l.log2_w;
        f.log2_chroma_h = l.log2_h;
        f.grey = l.grey;
        f.bits = bits;
        f.full_range = full;
        f.width = (1 << bits) << l.log2_w;  // every value in a row of chroma
        f.height = 1 << l.log2_h;
        const int bps = bits > 8 ? 2 : 1, cw = f.chroma_width(), ch = f.chroma_height();
        // Every sample value, in luma and in both chroma planes; chroma the same across each block.
        std::vector<uint8_t> y(size_t(f.width) * f.height * bps), c(size_t(cw) * ch * bps * 2);
        auto put = [&](std::vector<uint8_t> &plane, size_t i, int v) {
          v <<= l.shift;
          if (bps == 1) plane[i] = uint8_t(v);
          else reinterpret_cast<uint16_t *>(plane.data())[i] = uint16_t(v);
        };
        for (size_t i = 0; i < size_t(f.width) * f.height; i++) put(y, i, int(i % (1 << bits)));
        for (int i = 0; i < cw * ch; i++) {
          const int v = i % (1 << bits);
          if (l.interleaved) put(c, 2 * i, v), put(c, 2 * i + 1, (1 << bits) - 1 - v);
          else put(c, i, v), put(c, size_t(cw) * ch + i, (1 << bits) - 1 - v);
        }
        auto view = [&](std::vector<uint8_t> &yp, std::vector<uint8_t> &cp) {
          FrameView v;
          v.y = {yp.data(), ptrdiff_t(f.width) * bps, 1, l.shift};
          if (l.interleaved) {
            v.u = {cp.data(), ptrdiff_t(cw) * 2 * bps, 2, l.shift};
            v.v = {cp.data() + bps, ptrdiff_t(cw) * 2 * bps, 2, l.shift};
          } else {
            v.u = {cp.data(), ptrdiff_t(cw) * bps, 1, l.shift};
            v.v = {cp.data() + size_t(cw) * ch * bps, ptrdiff_t(cw) * bps, 1, l.shift};
          }
          return v;
        };
        const VideoConverter convert(f);
        std::vector<YC_PIXEL> yc(size_t(f.width) * f.height);
        convert.to_yc(view(y, c), 0, f.height, yc.data());
        // Each YC pixel against the range's scale written here: black to white
        // 0 to 4096, chroma from the middle sample, U into cb and V into cr,
        // every pixel of a block with its block's chroma; rounded to nearest.
        const double unit = 1 << (bits - 8), top = (1 << bits) - 1;
        const double black = full ? 0 : 16 * unit, luma_span = full ? top : 219 * unit;
        const double mid = 1 << (bits - 1), chroma_span = full ? top : 224 * unit;
        double worst = 0;
        for (int32_t row = 0; row < f.height; row++)
          for (int32_t x = 0; x < f.width; x++) {
            const YC_PIXEL &p = yc[size_t(row) * f.width + x];
            const int u = int((row >> l.log2_h) * cw + (x >> l.log2_w)) % (1 << bits), v = (1 << bits) - 1 - u;
            worst = std::max(worst, std::abs(p.y - (int(x) % (1 << bits) - black) * 4096 / luma_span));
            if (l.grey) {
              worst = std::max({worst, std::abs(double(p.cb)), std::abs(double(p.cr))});
            } else {
              worst = std::max(worst, std::abs(p.cb - (u - mid) * 4096 / chroma_span));
              worst = std::max(worst, std::abs(p.cr - (v - mid) * 4096 / chroma_span));
            }
          }
        EXPECT_LE(worst, 0.5 + 1e-9) << "in steps of the host's scale";
        std::vector<uint8_t> y2(y.size()), c2(c.size());
        const FrameView out = view(y2, c2);
        convert.from_yc(yc.data(), 0, ch, out);
        EXPECT_EQ(y2, y);
        if (!l.grey) EXPECT_EQ(c2, c);
      }
}

// MORVANE_KERNEL names the converters' kernel as it names the fill's; a name
// the table lacks or the processor does not offer leaves the timed choice.
TEST(VideoConversion, TheKernelIsChosenByName) {
  const char *before = std::getenv("MORVANE_KERNEL");
  const std::string saved = before ? before : "";
  unsetenv("MORVANE_KERNEL");
  const ConvertChoice timed = convert_choice();
  ASSERT_NE(timed.kernel, nullptr);
  EXPECT_FALSE(timed.by_name);
  EXPECT_TRUE(timed.kernel->offered());
  for (const ConvertKernel &k : convert_kernels()) {
    setenv("MORVANE_KERNEL", k.name, 1);
    EXPECT_STREQ(choose_convert_kernel().name, k.offered() ? k.name : timed.kernel->name);
    EXPECT_EQ(convert_choice().by_name, k.offered());
  }
  for (const char *other : {"prefetchw", "nonesuch", ""}) {  // a fill kernel the converters lack, and no kernel
    setenv("MORVANE_KERNEL", other, 1);
    EXPECT_STREQ(choose_convert_kernel().name, timed.kernel->name) << other;
  }
  if (before) setenv("MORVANE_KERNEL", saved.c_str(), 1);
  else unsetenv("MORVANE_KERNEL");
  EXPECT_STREQ(plain_convert_kernel().name, "plain");
}

// The timing on a table of the test's own: the plain loops, and a "slow"
// kernel whose pair loops are C ones run four times over, which is never
// taken though it comes first (the widest); the tie rule on a table of times.
void pairs_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k, YC_PIXEL *out) {
  for (int32_t x = 0; x < (count & ~7); x++) {
    const int32_t c = x >> 1;
    out[x] = {int16_t((y[x] * k.luma_a + k.luma_b) >> 16), int16_t((u[c] * k.chroma_a + k.chroma_b) >> 16),
              int16_t((v[c] * k.chroma_a + k.chroma_b) >> 16)};
  }
}
void pairs_c_slowly(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k, YC_PIXEL *out) {
  for (int i = 0; i < 4; i++) pairs_c(y, u, v, count, k, out);
}
void back_c(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0, uint8_t *y1,
            uint8_t *u, uint8_t *v) {
  for (int32_t x = 0; x < (count & ~7); x++) {
    y0[x] = uint8_t(std::clamp(k.luma_low + ((row0[x].y * k.luma_span + 2048) >> 12), 0, 255));
    if (row1) y1[x] = uint8_t(std::clamp(k.luma_low + ((row1[x].y * k.luma_span + 2048) >> 12), 0, 255));
    u[x >> 1] = uint8_t(std::clamp(k.chroma_mid + ((row0[x].cb * k.chroma_span + 2048) >> 12), 0, 255));
    v[x >> 1] = uint8_t(std::clamp(k.chroma_mid + ((row0[x].cr * k.chroma_span + 2048) >> 12), 0, 255));
  }
}
void back_c_slowly(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0,
                   uint8_t *y1, uint8_t *u, uint8_t *v) {
  for (int i = 0; i < 4; i++) back_c(row0, row1, count, k, y0, y1, u, v);
}
bool offered() { return true; }
bool not_offered() { return false; }

TEST(VideoConversion, TheTimedChoiceNeverTakesASlowKernel) {
  const ConvertKernel slow_first[] = {{"slow", "", offered, pairs_c_slowly, back_c_slowly},
                                      {"plain", "", offered, nullptr, nullptr}};
  for (int run = 0; run < 3; run++) {
    const ConvertChoice c = time_convert_kernels(slow_first);
    ASSERT_NE(c.kernel, nullptr);
    EXPECT_STREQ(c.kernel->name, "plain");
    EXPECT_GT(c.seconds[0], c.seconds[1]);
  }
  // ties, within 1/32 of the fastest, go to the later (simpler) kernel
  struct Case {
    std::vector<double> seconds;
    int chosen;
  } cases[] = {
      {{1.0, 2.0, 3.0}, 0},  {{1.0, 1.03, 3.0}, 1}, {{1.0, 1.03, 1.031}, 2}, {{1.0, 1.04, 1.0}, 2},
      {{0, 2.0, 1.0}, 2},    {{2.0, 0, 0}, 0},       {{0, 0, 0}, -1},           {{1.05, 1.0, 1.2}, 1},
  };
  for (const Case &k : cases) EXPECT_EQ(fastest_convert_kernel(k.seconds), k.chosen) << ::testing::PrintToString(k.seconds);
  // a kernel the processor does not offer is not timed, and one alone is taken untimed
  const ConvertKernel lone[] = {{"absent", "", not_offered, pairs_c, back_c}, {"plain", "", offered, nullptr, nullptr}};
  const ConvertChoice c = time_convert_kernels(lone);
  EXPECT_STREQ(c.kernel->name, "plain");
  EXPECT_EQ(c.seconds, (std::vector<double>{0, 0}));
}

// Planar frames (8 bits, and 9 to 16 in words) take loops of their own and
// the kernels' loops; the same samples with the chroma interleaved take the
// general one. Both must give the same YC pixels and the same frame back, on
// odd sizes whose edge blocks are cut short (AVX-512's thirty-two pixels,
// AVX2's sixteen, SSE4.1's eight, then single ones), with chroma that
// differs inside each block, and with words above the depth's largest
// sample, which both take as the largest.
TEST(VideoConversion, PlanarFramesAgreeWithTheGeneralLoop) {
  for (const ConvertKernel &kernel : convert_kernels())  // AVX-512, AVX2, SSE4.1, plain (where the processor has them)
  for (int bits : {8, 10, 12, 16})
  for (int width : {37, 61, 101})
  for (bool full : {false, true})
  for (int log2_w : {0, 1})
    for (int log2_h : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "kernel " << kernel.name << ", " << bits << " bits, width " << width
                                      << (full ? " full" : " limited") << ", " << log2_w << "," << log2_h);
      VideoFormat f;
      f.full_range = full;
      f.bits = bits;
      f.width = width;
      f.height = 11;
      f.log2_chroma_w = log2_w;
      f.log2_chroma_h = log2_h;
      const int32_t cw = f.chroma_width(), ch = f.chroma_height(), bps = f.bytes_per_sample();
      const uint32_t top = (1u << bits) - 1, word = bps == 1 ? 255 : 65535;
      std::vector<uint8_t> y(size_t(f.width) * f.height * bps), u(size_t(cw) * ch * bps), v(u.size()), uv(2 * u.size());
      const auto put = [&](std::vector<uint8_t> &plane, size_t i, uint32_t value) {
        if (bps == 1) plane[i] = uint8_t(value);
        else std::memcpy(&plane[2 * i], &value, 2);  // little-endian, as the streams are
      };
      // every twentieth sample past the depth (for 10 and 12 bits)
      const auto value = [&](size_t i, uint32_t a, uint32_t b) { return i % 20 == 7 ? (top + 1 + i) & word : (i * a + b) % (top + 1); };
      for (size_t i = 0; i < size_t(f.width) * f.height; i++) put(y, i, value(i, 37, 11));
      for (size_t i = 0; i < size_t(cw) * ch; i++) {
        const uint32_t a = value(i, 53, 7), b = top - (i * 29) % (top + 1);
        put(u, i, a), put(uv, 2 * i, a);
        put(v, i, b), put(uv, 2 * i + 1, b);
      }
      FrameView planar, interleaved;
      planar.y = interleaved.y = {y.data(), f.width * bps, 1, 0};
      planar.u = {u.data(), cw * bps, 1, 0};
      planar.v = {v.data(), cw * bps, 1, 0};
      interleaved.u = {uv.data(), 2 * cw * bps, 2, 0};
      interleaved.v = {uv.data() + bps, 2 * cw * bps, 2, 0};
      const VideoConverter convert(f, kernel), general(f, plain_convert_kernel());
      std::vector<YC_PIXEL> a(size_t(f.width) * f.height), b(a.size());
      convert.to_yc(planar, 0, f.height, a.data());
      general.to_yc(interleaved, 0, f.height, b.data());
      for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(a[i].y, b[i].y) << i;
        ASSERT_EQ(a[i].cb, b[i].cb) << i;
        ASSERT_EQ(a[i].cr, b[i].cr) << i;
      }
      // chroma that differs inside each block, to be averaged; luma past both ends of the scale
      for (size_t i = 0; i < a.size(); i++) {
        a[i].cb = b[i].cb = int16_t(int(i * 97 % 4096) - 2048), a[i].cr = b[i].cr = int16_t(1000 - int(i * 61 % 3000));
        if (i % 13 == 5) a[i].y = b[i].y = int16_t(i % 2 ? 30000 : -30000);
      }
      std::vector<uint8_t> y1(y.size()), u1(u.size()), v1(v.size()), y2(y.size()), uv2(uv.size());
      FrameView p1 = planar, i2 = interleaved;
      p1.y.data = y1.data(), p1.u.data = u1.data(), p1.v.data = v1.data();
      i2.y.data = y2.data(), i2.u.data = uv2.data(), i2.v.data = uv2.data() + bps;
      convert.from_yc(a.data(), 0, ch, p1);
      general.from_yc(b.data(), 0, ch, i2);
      EXPECT_EQ(y1, y2);
      for (size_t i = 0; i < u1.size() / bps; i++)
        for (int byte = 0; byte < bps; byte++) {
          ASSERT_EQ(u1[i * bps + byte], uv2[2 * i * bps + byte]) << i;
          ASSERT_EQ(v1[i * bps + byte], uv2[(2 * i + 1) * bps + byte]) << i;
        }
    }
}

TEST(VideoConversion, EightBitLimitedRangeAgreesWithTheFixedPointModel) {
  for (int luma = 16; luma <= 235; luma++) EXPECT_EQ(y_to_video_luma(video_luma_to_y(luma)), luma);
  for (int chroma = 16; chroma <= 240; chroma++) EXPECT_EQ(c_to_video_chroma(video_chroma_to_c(chroma)), chroma);
  EXPECT_EQ(video_luma_to_y(16), 0);
  EXPECT_EQ(video_luma_to_y(235), 4096);
  EXPECT_EQ(video_chroma_to_c(128), 0);
  EXPECT_EQ(video_chroma_to_c(240), 2048);
  // the converter's way back is the model's, for every value of the host scale
  VideoFormat f;
  const VideoConverter convert(f);
  for (int v = -32768; v < 32768; v++) {
    ASSERT_EQ(convert.luma_sample(int16_t(v)), y_to_video_luma(v)) << v;
    ASSERT_EQ(convert.chroma_sample(int16_t(v)), c_to_video_chroma(v)) << v;
  }
}

TEST(VideoConversion, TheRangesMapOntoTheHostScale) {
  struct Case {
    int bits;
    bool full;
    int black, white, chroma_low, chroma_high;
  } cases[] = {{8, false, 16, 235, 16, 240}, {10, false, 64, 940, 64, 960}, {12, false, 256, 3760, 256, 3840},
               {8, true, 0, 255, 1, 255},    {10, true, 0, 1023, 1, 1023}};  // -0.5 is half a sample above 0: rounded up
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.full ? " full" : " limited"));
    VideoFormat f;
    f.bits = c.bits;
    f.full_range = c.full;
    const VideoConverter convert(f);
    EXPECT_EQ(convert.luma_sample(0), c.black);
    EXPECT_EQ(convert.luma_sample(4096), c.white);
    EXPECT_EQ(convert.chroma_sample(-2048), c.chroma_low);
    EXPECT_EQ(convert.chroma_sample(2048), c.chroma_high);
    EXPECT_EQ(convert.chroma_sample(0), 1 << (c.bits - 1));
  }
}

// The rule in integers, apart from the mix's own arithmetic.
int16_t mixed_by_rule(int32_t own, int32_t filled, int32_t percent) {
  const int32_t step = (filled - own) * percent;
  return int16_t(own + (step >= 0 ? step + 50 : step - 50) / 100);
}

TEST(Strength, TheMixRoundsHalfAwayFromZeroOnEitherSide) {
  const struct {
    int16_t own, tint;
    int percent;
    int16_t want;
  } cases[] = {
      {0, 1, 50, 1},     {0, -1, 50, -1},        {7, 0, 50, 3},          {-7, 0, 50, -3},
      {3, 4, 49, 3},     {100, -100, 25, 50},    {-2048, 2047, 0, -2048}, {-2048, 2047, 100, 2047},
      {-2048, 2047, 1, -2007}, {5, 0, 30, 3},    {-5, 0, 30, -3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.own << " to " << c.tint << " at " << c.percent << "%");
    YC_PIXEL p{1234, c.tint, int16_t(-c.tint)};
    const YC_PIXEL own{1234, c.own, int16_t(-c.own)};
    mix_chroma(&p, &own, 1, c.percent);
    EXPECT_EQ(p.y, 1234) << "luma is left as it is";
    EXPECT_EQ(p.cb, c.want);
    EXPECT_EQ(p.cr, int16_t(-c.want)) << "the same, mirrored";
  }
  // every difference a 16-bit component can have, at every strength, against the rule in integers
  std::vector<YC_PIXEL> filled, own;
  for (int32_t d = -65535; d <= 65535; d++) {
    const int16_t from = int16_t(d < 0 ? 32767 : -32768);
    own.push_back({from, from, from});
    filled.push_back({from, int16_t(from + d), int16_t(from + d)});
  }
  for (int percent = 0; percent <= 100; percent++) {
    std::vector<YC_PIXEL> got = filled;
    mix_chroma(got.data(), own.data(), got.size(), percent);
    for (size_t i = 0; i < got.size(); i++)
      if (got[i].cb != mixed_by_rule(own[i].cb, filled[i].cb, percent) || got[i].y != own[i].y)
        FAIL() << own[i].cb << " to " << filled[i].cb << " at " << percent << "%: " << got[i].cb;
  }
}

// Below full strength each band keeps its pixels' own colour as it is made
// and mixes it in before it is taken: on the pool's threads (the conversions
// inside the plug-in's bands) and in turn on one, every pixel is mixed once,
// as the whole picture made, filled, mixed and taken in one piece.
TEST(Strength, BandsOnThreadsMixAsOnePieceDoes) {
  Bands bands(4);
  FilterHost host(MORVANE_PLUGIN_PATH, bands);
  host.set_rgb(42, 92, 170);
  host.set_strength(37);
  const int32_t w = 1031, h = 517;  // enough work for several bands
  ASSERT_GT(bands.count(h, w, FilterHost::fill_seconds_per_pixel + 2 * convert_seconds_per_pixel), 1);
  std::vector<uint16_t> picture(size_t(w) * h * 4);
  for (size_t i = 0; i < picture.size(); i++) picture[i] = uint16_t((i * 2654435761u >> 7) % 256);
  // the reference, by hand
  std::vector<uint16_t> want = picture;
  std::vector<YC_PIXEL> yc(size_t(w) * h);
  rgba_to_yc({want.data(), w, 8}, 0, h, yc.data());
  const std::vector<YC_PIXEL> own = yc;
  host.set_multi_thread(false);
  host.tint(yc.data(), w, h, w);
  mix_chroma(yc.data(), own.data(), yc.size(), 37);
  yc_to_rgba(yc.data(), 0, h, {want.data(), w, 8});
  ASSERT_NE(want, picture);
  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "in the plug-in's bands" : "in turn");
    host.set_multi_thread(threads);
    std::vector<uint16_t> got = picture;
    tint_rgba(host, {got.data(), w, 8}, h, yc.data(), nullptr);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace morvane::test
