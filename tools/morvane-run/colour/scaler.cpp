/*
 * Shrinks a picture by averaging, for each output pixel, the box of source pixels it covers.
 */
#include "colour/scaler.h"

#include <algorithm>

namespace morvane {

Image scaled_to_fit(const Image &in, int32_t width, int32_t height) {
  // A 1600x1200 picture fitted to 400x400 takes min(1, 0.25, 0.33) and becomes 400x300.
  const double scale = std::min({1.0, double(width) / in.width, double(height) / in.height});
  Image out;
  out.width = std::max(1, int32_t(in.width * scale));
  out.height = std::max(1, int32_t(in.height * scale));
  out.rgba.resize(size_t(out.width) * out.height * 4);
  const int shift = in.depth == 16 ? 8 : 0;
  for (int32_t y = 0; y < out.height; y++) {
    // Five rows into two give the boxes 0-1 and 2-4, with no gap or overlap; the product is taken
    // in 64 bits so that it cannot overflow.
    const int32_t y0 = int32_t(int64_t(y) * in.height / out.height), y1 = std::max(y0 + 1, int32_t(int64_t(y + 1) * in.height / out.height));
    for (int32_t x = 0; x < out.width; x++) {
      const int32_t x0 = int32_t(int64_t(x) * in.width / out.width), x1 = std::max(x0 + 1, int32_t(int64_t(x + 1) * in.width / out.width));
      uint64_t sum[3] = {0, 0, 0};
      for (int32_t sy = y0; sy < y1; sy++)
        for (int32_t sx = x0; sx < x1; sx++)
          for (int k = 0; k < 3; k++) sum[k] += in.rgba[4 * (size_t(sy) * in.width + sx) + k] >> shift;
      const uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      uint16_t *o = &out.rgba[4 * (size_t(y) * out.width + x)];
      // Adding n / 2 rounds to nearest: a sum of 32 over 3 pixels gives 11.
      for (int k = 0; k < 3; k++) o[k] = uint16_t((sum[k] + n / 2) / n);
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace morvane
