// The host's colour model: Y'CbCr in a 16-bit fixed-point scale, by the
// matrix of the picture at hand (BT.601 unless a video stream says otherwise).
//
//   y   0 .. 4096    black .. white           (YC_ONE = 4096)
//   cb  -2048 .. 2048  for Cb -0.5 .. +0.5
//   cr  -2048 .. 2048  for Cr -0.5 .. +0.5
//
// RGB channels are integers 0 .. max (255 for 8-bit, 65535 for 16-bit).
// Video samples of any depth and range map into the same scale (convert.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "host.h"

namespace morvane {

inline constexpr int YC_ONE = 4096;

struct Rgb {
  int32_t r, g, b;
};

// The luma weights of R and B; G's is what is left.
struct Matrix {
  double kr, kb;
};
inline constexpr Matrix bt601{0.299, 0.114};
inline constexpr Matrix bt709{0.2126, 0.0722};
inline constexpr Matrix bt2020{0.2627, 0.0593};

// Precomputed 32.32 fixed-point coefficients for one channel depth and matrix.
// Defined here, inline: the picture conversions call them once a pixel.
class ColorModel {
 public:
  explicit ColorModel(int32_t max, Matrix matrix = bt601);
  YC_PIXEL to_yc(Rgb c) const {
    YC_PIXEL p;
    p.y = clamp16(round_shift(yr_ * c.r + yg_ * c.g + yb_ * c.b));
    p.cb = clamp16(round_shift(br_ * c.r + bg_ * c.g + bb_ * c.b));
    p.cr = clamp16(round_shift(rr_ * c.r + rg_ * c.g + rb_ * c.b));
    return p;
  }
  Rgb to_rgb(const YC_PIXEL &p) const {
    const int64_t y = iy_ * p.y;
    return {channel(y + icr_r_ * p.cr), channel(y + icb_g_ * p.cb + icr_g_ * p.cr), channel(y + icb_b_ * p.cb)};
  }

 private:
  static int32_t round_shift(int64_t v) { return static_cast<int32_t>((v + (int64_t{1} << 31)) >> 32); }
  static int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
  int32_t channel(int64_t v) const { return std::clamp(round_shift(v), 0, max_); }

  int32_t max_;
  int64_t yr_, yg_, yb_, br_, bg_, bb_, rr_, rg_, rb_;  // forward
  int64_t iy_, icr_r_, icb_g_, icr_g_, icb_b_;           // inverse
};

// The host service of HOST_FUNCS slot 30 for 8-bit colours, by BT.601.
int32_t HOST_CALL convert_rgb_to_yc(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);

}  // namespace morvane
