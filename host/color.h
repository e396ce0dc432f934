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
class ColorModel {
 public:
  explicit ColorModel(int32_t max, Matrix matrix = bt601);
  YC_PIXEL to_yc(Rgb c) const;
  Rgb to_rgb(const YC_PIXEL &p) const;

 private:
  int32_t max_;
  int64_t yr_, yg_, yb_, br_, bg_, bb_, rr_, rg_, rb_;  // forward
  int64_t iy_, icr_r_, icb_g_, icr_g_, icb_b_;           // inverse
};

// Limited-range 8-bit video samples to and from the host scale.
// 4096/219 and 4096/224 in 16.16 fixed point, rounded to nearest.
inline int16_t video_luma_to_y(int32_t luma) {
  return static_cast<int16_t>(((luma - 16) * 1225700 + 32768) >> 16);
}
inline int16_t video_chroma_to_c(int32_t chroma) {
  return static_cast<int16_t>(((chroma - 128) * 1198373 + 32768) >> 16);
}

// Rounded half up, clamped to a byte; inline for the per-pixel loops.
inline uint8_t y_to_video_luma(int32_t y) {
  const int32_t v = 16 + ((y * 219 + YC_ONE / 2) >> 12);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
inline uint8_t c_to_video_chroma(int32_t c) {
  const int32_t v = 128 + ((c * 224 + YC_ONE / 2) >> 12);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The host service of HOST_FUNCS slot 30 for 8-bit colours, by BT.601.
int32_t HOST_CALL convert_rgb_to_yc(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);

}  // namespace morvane
