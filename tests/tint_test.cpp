// func_proc on the calling thread: one conversion, then cb and cr into every cell.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

using Kind = HostCall::Kind;

// A host with check box 0 off, so the picture is filled on the calling thread.
struct SingleThreadHost : StandinHost {
  SingleThreadHost() : StandinHost(descriptor()) { check[0] = 0; }
};

TEST(Tint, OneConversionOfTheTrackColourBeforeAnyOtherCall) {
  struct Case {
    std::array<int32_t, 3> track;
    uint8_t r, g, b;
  } cases[] = {
      {{107, 74, 43}, 107, 74, 43}, {{255, 255, 255}, 255, 255, 255}, {{0, 0, 0}, 0, 0, 0},
      {{256, 300, -1}, 0, 44, 255}, {{-256, 511, 1024 + 7}, 0, 255, 7},
  };
  for (auto service : {ThreadService::pool, ThreadService::absent}) {
    for (const auto &c : cases) {
      StandinHost host(descriptor(), service);
      host.track = c.track;
      Picture pic(3, 2, 3);
      ASSERT_EQ(host.proc(pic.info()), 1);
      ASSERT_FALSE(host.calls.empty());
      const HostCall &first = host.calls.front();
      EXPECT_EQ(first.kind, Kind::convert);
      EXPECT_EQ(first.count, 1);
      EXPECT_EQ(first.rgb.r, c.r);
      EXPECT_EQ(first.rgb.g, c.g);
      EXPECT_EQ(first.rgb.b, c.b);
      for (size_t i = 1; i < host.calls.size(); i++) EXPECT_NE(host.calls[i].kind, Kind::convert);
      EXPECT_EQ(host.track, c.track) << "track values are read, never written";
    }
  }
}

TEST(Tint, EveryCellTakesTheTintBitForBit) {
  struct Geometry {
    int32_t width, height, pitch;
  } geometries[] = {{8, 8, 8}, {5, 3, 9}, {1, 1, 1}, {1, 7, 4}, {33, 2, 33}, {97, 3, 101}};
  const YC_PIXEL tints[] = {{999, -1234, 567}, {-1, -32768, 32767}, {0x7FFF, 0, -1}};
  for (const auto &g : geometries) {
    for (const auto &tint : tints) {
      SingleThreadHost host;
      host.convert_result = tint;
      Picture pic(g.width, g.height, g.pitch);
      EXPECT_EQ(host.proc(pic.info()), 1);
      EXPECT_EQ(pic.check(tint.cb, tint.cr), "");
      EXPECT_EQ(host.call_kinds(), std::vector{Kind::convert});
    }
  }
}

TEST(Tint, EmptyPicturesAreLeftAlone) {
  struct Geometry {
    int32_t width, height, pitch;
  } geometries[] = {{0, 4, 4}, {-3, 4, 4}, {4, 0, 4}, {4, -2, 4}, {0, 0, 0}, {-1, -1, 3}};
  for (const auto &g : geometries) {
    SingleThreadHost host;
    host.convert_result = YC_PIXEL{1, 2, 3};
    Picture pic(g.width, g.height, g.pitch);
    EXPECT_EQ(host.proc(pic.info()), 1);
    EXPECT_EQ(pic.check_untouched(), "");
    EXPECT_EQ(host.call_kinds(), std::vector{Kind::convert}) << "converted even when empty";
  }
}

// Through the host's own conversion (BT.601, in steps of 1/4096), every
// cell takes the chroma of the track colour, as BT.601 in doubles gives it
// here, and keeps its brightness. Black and white and the greys have none;
// the primaries reach the scale's ends.
TEST(Tint, RealConversionKeepsBrightness) {
  const std::array<int32_t, 3> colours[] = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {107, 74, 43},
                                            {255, 0, 0},   {0, 0, 255},     {0, 255, 0},     {42, 92, 170}};
  for (const auto &c : colours) {
    SCOPED_TRACE(testing::Message() << c[0] << "," << c[1] << "," << c[2]);
    const double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0, y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double cb = (b - y) / 1.772 * 4096, cr = (r - y) / 1.402 * 4096;
    SingleThreadHost host;
    host.track = c;
    Picture pic(6, 4, 7);
    ASSERT_EQ(host.proc(pic.info()), 1);
    const YC_PIXEL got = pic.buffer()[Picture::GUARD];  // the first cell
    EXPECT_LE(std::abs(got.cb - cb), 0.5 + 1e-6) << got.cb << " for " << cb;
    EXPECT_LE(std::abs(got.cr - cr), 0.5 + 1e-6) << got.cr << " for " << cr;
    EXPECT_EQ(pic.check(got.cb, got.cr), "") << "every cell the same, its y as it was";
  }
}

TEST(Tint, ConversionThatWritesNothingLeavesZeroColour) {
  SingleThreadHost host;
  host.convert_writes = false;
  Picture pic(4, 3, 5);
  host.proc(pic.info());
  EXPECT_EQ(pic.check(0, 0), "");
}

TEST(Tint, FillingTwiceEqualsFillingOnce) {
  SingleThreadHost host;
  host.convert_result = YC_PIXEL{5, -77, 88};
  Picture once(9, 5, 11), twice(9, 5, 11);
  host.proc(once.info());
  host.proc(twice.info());
  host.proc(twice.info());
  EXPECT_TRUE(same_pixels(once.buffer(), twice.buffer()));
}

}  // namespace
}  // namespace morvane::test
