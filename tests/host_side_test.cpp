// The host side's own rules, apart from the plug-in: the colour model at its
// anchors, and how many bands a piece of work is given.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/threads/bands.h"
#include "host/colour/color_model.h"

namespace morvane::test {
namespace {

// BT.601 by its definition: Y = Kr R + Kg G + Kb B, Cb = (B - Y) / 1.772,
// Cr = (R - Y) / 1.402, in steps of 1/4096 of full scale.
YC_PIXEL bt601(double r, double g, double b) {
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {int16_t(std::lround(y * 4096)), int16_t(std::lround((b - y) / 1.772 * 4096)),
          int16_t(std::lround((r - y) / 1.402 * 4096))};
}

TEST(ColourModel, AnchorsAtEightAndSixteenBits) {
  const struct {
    const char *name;
    double r, g, b;
  } anchors[] = {{"black", 0, 0, 0}, {"white", 1, 1, 1}, {"red", 1, 0, 0},      {"green", 0, 1, 0},
                 {"blue", 0, 0, 1},  {"grey", 0.5, 0.5, 0.5}, {"yellow", 1, 1, 0}, {"cyan", 0, 1, 1}};
  for (int32_t max : {255, 65535}) {
    const ColorModel model(max);
    for (const auto &a : anchors) {
      SCOPED_TRACE(testing::Message() << a.name << " at " << max);
      const Rgb in{int32_t(std::lround(a.r * max)), int32_t(std::lround(a.g * max)), int32_t(std::lround(a.b * max))};
      const YC_PIXEL want = bt601(in.r / double(max), in.g / double(max), in.b / double(max));
      const YC_PIXEL got = model.to_yc(in);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.cb, want.cb);
      EXPECT_EQ(got.cr, want.cr);
      // back exactly at 8 bits; at 16 the YC steps of 1/4096 are 16 levels wide
      const int slack = max == 255 ? 0 : 24;
      const Rgb back = model.to_rgb(got);
      EXPECT_NEAR(back.r, in.r, slack);
      EXPECT_NEAR(back.g, in.g, slack);
      EXPECT_NEAR(back.b, in.b, slack);
    }
  }
}

TEST(ColourModel, TheHostServiceConvertsEightBitColours) {
  const RGB_PIXEL in[2] = {{43, 74, 107}, {170, 92, 42}};  // b, g, r: sepia, lapis
  YC_PIXEL out[2] = {};
  EXPECT_EQ(convert_rgb_to_yc(out, in, 2), 1);
  for (int i = 0; i < 2; i++) {
    const YC_PIXEL want = bt601(in[i].r / 255.0, in[i].g / 255.0, in[i].b / 255.0);
    EXPECT_EQ(out[i].y, want.y);
    EXPECT_EQ(out[i].cb, want.cb);
    EXPECT_EQ(out[i].cr, want.cr);
  }
}

TEST(BandCount, AtLeastOneAndAtMostOnePerRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    int pool;
    int32_t rows;
    double work, dispatch;
    int32_t want;
  } cases[] = {
      {1, 1000, 1.0, 1e-6, 1},        // no pool: one band here
      {16, 0, 1.0, 1e-6, 1},          // no rows
      {16, -5, 1.0, 1e-6, 1},         // a negative height
      {16, 1, 1.0, 1e-6, 1},          // one row
      {16, 1000, 3e-6, 1e-6, 1},      // less than waking the pool costs
      {16, 5, 1.0, 1e-6, 5},          // at most one band per row
      {16, 1000, 1.0, 1e-6, 64},      // at most four per thread
      {4, 1000, 10.0 / 1024, 1.0 / 1024, 10},  // as many as the work is worth
      {16, 1000, nan, 1e-6, 1},       // no figure: one band
      {16, 1000, inf, 1e-6, 64},
      {16, 1000, 1.0, 0.0, 64},       // a dispatch cost of nothing is taken as a microsecond
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.pool << " threads, " << c.rows << " rows, " << c.work << " s of work");
    const int32_t n = band_count(c.pool, c.rows, c.work, c.dispatch);
    EXPECT_EQ(n, c.want);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, std::max(c.rows, 1));
  }
}

}  // namespace
}  // namespace morvane::test
