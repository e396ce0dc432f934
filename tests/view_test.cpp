// Pictures made for the eye: scaled by libswscale against averages worked
// out here, and turned by the EXIF orientation against where the corners of
// a stored picture must land.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/orientation.h"
#include "imaging/scaler.h"

namespace morvane {
namespace {

Image picture(int32_t width, int32_t height, int depth, bool alpha) {
  return Image{width, height, depth, alpha, std::vector<uint16_t>(size_t(width) * height * 4), {}};
}

const uint16_t *at(const Image &p, int32_t x, int32_t y) { return &p.rgba[4 * (size_t(y) * p.width + x)]; }

TEST(Scaler, HalvingAveragesEachBlockAndKeepsAlphaAndChannels) {
  // R across, G down, B against R, alpha across: a swap of channels or a
  // lost alpha shows.
  Image in = picture(64, 32, 8, true);
  for (int32_t y = 0; y < in.height; y++)
    for (int32_t x = 0; x < in.width; x++) {
      uint16_t *p = &in.rgba[4 * (size_t(y) * in.width + x)];
      p[0] = uint16_t(4 * x);
      p[1] = uint16_t(8 * y);
      p[2] = uint16_t(255 - 4 * x);
      p[3] = uint16_t(x < 32 ? 255 : 4 * (x - 32));
    }
  const Image out = scaled_to_fit(in, 32, 100);
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 16);
  EXPECT_EQ(out.depth, 8);
  EXPECT_TRUE(out.has_alpha);
  for (int32_t y = 0; y < out.height; y++)
    for (int32_t x = 0; x < out.width; x++)
      for (int k = 0; k < 4; k++) {
        const double mean = (at(in, 2 * x, 2 * y)[k] + at(in, 2 * x + 1, 2 * y)[k] + at(in, 2 * x, 2 * y + 1)[k] +
                             at(in, 2 * x + 1, 2 * y + 1)[k]) /
                            4.0;
        EXPECT_NEAR(at(out, x, y)[k], mean, 1.0) << "pixel " << x << "," << y << " sample " << k;
      }
}

TEST(Scaler, SixteenBitsComeOutAsEightAndOpaqueWithoutAlpha) {
  // High and low bytes differ, so that taking the wrong byte shows.
  Image in = picture(40, 20, 16, false);
  for (size_t i = 0; i < in.rgba.size(); i += 4) {
    in.rgba[i] = 0x1234;
    in.rgba[i + 1] = 0xA0F0;
    in.rgba[i + 2] = 0xFE01;
    in.rgba[i + 3] = 0;  // a reader leaves no alpha to keep: the picture is opaque
  }
  const Image out = scaled_to_fit(in, 10, 10);
  ASSERT_EQ(out.width, 10);
  ASSERT_EQ(out.height, 5);
  EXPECT_FALSE(out.has_alpha);
  for (int32_t y = 0; y < out.height; y++)
    for (int32_t x = 0; x < out.width; x++) {
      EXPECT_NEAR(at(out, x, y)[0], 0x12, 1);
      EXPECT_NEAR(at(out, x, y)[1], 0xA0, 1);
      EXPECT_NEAR(at(out, x, y)[2], 0xFE, 1);
      EXPECT_EQ(at(out, x, y)[3], 255);
    }
}

// A long scrolling screenshot in a phone's view, a panorama on a contact
// sheet: hundreds of pixels to one, across and down, at both depths. Each
// pixel is still the mean of its block of a smooth ramp.
TEST(Scaler, FarReductionsAverageTheirBlocks) {
  struct Case {
    int32_t width, height, fit_width, fit_height;
    int depth;
  };
  // across, down (and a column one pixel wide), both, and a small one whose last column's blocks
  // reach past its right edge
  for (const Case c : {Case{8000, 30, 20, 100, 8}, Case{30, 8000, 100, 20, 16}, Case{3000, 2000, 14, 14, 8},
                       Case{125, 30, 20, 100, 8}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to fit " << c.fit_width << "x" << c.fit_height);
    Image in = picture(c.width, c.height, c.depth, false);
    const double top = c.depth == 16 ? 65535 : 255;
    for (int32_t y = 0; y < in.height; y++)
      for (int32_t x = 0; x < in.width; x++) {
        uint16_t *p = &in.rgba[4 * (size_t(y) * in.width + x)];
        p[0] = uint16_t(std::lround(top * x / (in.width - 1)));
        p[1] = uint16_t(std::lround(top * y / (in.height - 1)));
        p[2] = uint16_t(std::lround(top * 0.4));
      }
    const Image out = scaled_to_fit(in, c.fit_width, c.fit_height);
    const double scale = std::min(double(c.fit_width) / c.width, double(c.fit_height) / c.height);
    ASSERT_EQ(out.width, std::max(1, int32_t(c.width * scale)));
    ASSERT_EQ(out.height, std::max(1, int32_t(c.height * scale)));
    for (int32_t y = 0; y < out.height; y++)
      for (int32_t x = 0; x < out.width; x++) {
        // the mean of a ramp over a block is its value at the block's middle
        // (libswscale averages blocks of a fractional size within 2.5, and
        // a reduction in two steps within 4; garbage at an edge is further off)
        const double mid_x = (x + 0.5) * c.width / out.width - 0.5, mid_y = (y + 0.5) * c.height / out.height - 0.5;
        EXPECT_NEAR(at(out, x, y)[0], 255 * mid_x / (c.width - 1), 4) << "pixel " << x << "," << y;
        EXPECT_NEAR(at(out, x, y)[1], 255 * mid_y / (c.height - 1), 4) << "pixel " << x << "," << y;
        EXPECT_NEAR(at(out, x, y)[2], 102, 2) << "pixel " << x << "," << y;
      }
  }
}

TEST(Scaler, NeverEnlarges) {
  Image in = picture(7, 5, 8, false);
  for (size_t i = 0; i < in.rgba.size(); i++) in.rgba[i] = i % 4 == 3 ? 255 : uint16_t(i * 37 % 256);
  const Image out = scaled_to_fit(in, 700, 500);
  ASSERT_EQ(out.width, 7);
  ASSERT_EQ(out.height, 5);
  EXPECT_EQ(out.rgba, in.rgba);
}

// A TIFF structure with one IFD0 entry: Orientation as SHORT.
std::string exif_with_orientation(bool big_endian, uint16_t value, uint16_t type = 3) {
  auto u16 = [&](uint16_t v) {
    return big_endian ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
  };
  auto u32 = [&](uint32_t v) {
    return big_endian ? u16(uint16_t(v >> 16)) + u16(uint16_t(v)) : u16(uint16_t(v)) + u16(uint16_t(v >> 16));
  };
  std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  tiff += u32(8) + u16(2);
  tiff += u16(0x010F) + u16(2) + u32(4) + std::string("Cam\0", 4);  // Make, before it
  tiff += u16(0x0112) + u16(type) + u32(1) + u16(value) + u16(0);
  return tiff + u32(0);
}

TEST(Orientation, TheTagIsReadInEitherByteOrderAndOnlyWhenWellFormed) {
  for (bool big : {false, true})
    for (uint16_t v = 1; v <= 8; v++) EXPECT_EQ(exif_orientation(exif_with_orientation(big, v)), v) << big;
  EXPECT_EQ(exif_orientation(""), 1);
  EXPECT_EQ(exif_orientation(exif_with_orientation(false, 9)), 1);
  EXPECT_EQ(exif_orientation(exif_with_orientation(true, 0)), 1);
  EXPECT_EQ(exif_orientation(exif_with_orientation(false, 6, 4)), 1) << "not a SHORT";
  const std::string cut = exif_with_orientation(false, 6);
  EXPECT_EQ(exif_orientation(cut.substr(0, cut.size() - 8)), 1) << "the entry cut short";
  std::string far = exif_with_orientation(false, 6);
  far[4] = char(0xF0);  // IFD0 past the end
  EXPECT_EQ(exif_orientation(far), 1);
}

TEST(Orientation, EachTagTurnsTheStoredCornersWhereAViewerShowsThem) {
  // Stored 3x2: pixel value = its index, top-left 0 .. bottom-right 5.
  Image in = picture(3, 2, 8, false);
  for (uint16_t i = 0; i < 6; i++) in.rgba[4 * i] = i;
  // Each orientation's picture as a viewer shows it, rows top to bottom.
  struct Case {
    int orientation, width, height;
    std::vector<uint16_t> shown;
  };
  const Case cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}},  // as stored
      {2, 3, 2, {2, 1, 0, 5, 4, 3}},  // mirrored left to right
      {3, 3, 2, {5, 4, 3, 2, 1, 0}},  // turned half round
      {4, 3, 2, {3, 4, 5, 0, 1, 2}},  // mirrored top to bottom
      {5, 2, 3, {0, 3, 1, 4, 2, 5}},  // mirrored across the main diagonal
      {6, 2, 3, {3, 0, 4, 1, 5, 2}},  // turned a quarter clockwise: the stored top on the right
      {7, 2, 3, {5, 2, 4, 1, 3, 0}},  // mirrored across the other diagonal
      {8, 2, 3, {2, 5, 1, 4, 0, 3}},  // turned a quarter anticlockwise: the stored top on the left
  };
  for (const Case &c : cases) {
    const Image out = oriented(in, c.orientation);
    ASSERT_EQ(out.width, c.width) << c.orientation;
    ASSERT_EQ(out.height, c.height) << c.orientation;
    std::vector<uint16_t> shown;
    for (size_t i = 0; i < 6; i++) shown.push_back(out.rgba[4 * i]);
    EXPECT_EQ(shown, c.shown) << "orientation " << c.orientation;
  }
}

}  // namespace
}  // namespace morvane
