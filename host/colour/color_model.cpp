/*
 * Derives the fixed-point coefficients that the header's inline per-pixel conversions multiply by,
 * so floating point is used only while a ColorModel is built.
 */
#include "host/colour/color_model.h"

#include <algorithm>
#include <cmath>

namespace morvane {
namespace {

constexpr double ONE_32 = 4294967296.0;  // 2^32

int64_t fixed(double v) { return std::llround(v * ONE_32); }

}  // namespace

ColorModel::ColorModel(int32_t max, Matrix matrix) : max_(max) {
  const double KR = matrix.kr, KB = matrix.kb, KG = 1.0 - KR - KB;
  const double to_yc = YC_ONE / static_cast<double>(max);
  yr_ = fixed(KR * to_yc);
  yg_ = fixed(KG * to_yc);
  yb_ = fixed(KB * to_yc);
  // Cb = (B - Y) / (2 (1 - KB)), Cr = (R - Y) / (2 (1 - KR))
  br_ = fixed(-KR / (2 * (1 - KB)) * to_yc);
  bg_ = fixed(-KG / (2 * (1 - KB)) * to_yc);
  // B - Y is (1 - KB) B less the other two terms, so B's own weight is exactly 0.5: full blue at
  // max 255 gives cb 2048.
  bb_ = fixed(0.5 * to_yc);
  rr_ = fixed(0.5 * to_yc);
  rg_ = fixed(-KG / (2 * (1 - KR)) * to_yc);
  rb_ = fixed(-KB / (2 * (1 - KR)) * to_yc);
  const double from_yc = max / static_cast<double>(YC_ONE);
  iy_ = fixed(from_yc);
  icr_r_ = fixed(2 * (1 - KR) * from_yc);
  // Green comes from solving Y = KR R + KG G + KB B for G, hence the division by KG; for BT.601
  // the cb factor is about -0.344 before scaling.
  icb_g_ = fixed(-2 * (1 - KB) * KB / KG * from_yc);
  icr_g_ = fixed(-2 * (1 - KR) * KR / KG * from_yc);
  icb_b_ = fixed(2 * (1 - KB) * from_yc);
}

int32_t HOST_CALL convert_rgb_to_yc(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count) {
  // Built on the first call and shared by later ones; a count of zero or less writes nothing and
  // still returns 1.
  static const ColorModel model(255);
  for (int32_t i = 0; i < count; i++) out[i] = model.to_yc({in[i].r, in[i].g, in[i].b});
  return 1;
}

}  // namespace morvane
