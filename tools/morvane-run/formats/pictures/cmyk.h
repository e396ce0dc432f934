// CMYK samples to RGB: through the picture's CMYK profile to sRGB with
// Little CMS (relative colorimetric, the intent ImageMagick and print
// software take by default), else by the plain inversion
// (R = (1 - C)(1 - K) ...), as other viewers do. CMYK JPEG and TIFF share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace morvane {

class CmykToRgb {
 public:
  // `inverted` is Adobe's convention for JPEG, which an APP14 marker
  // announces: 0 is full ink. `bits`: 8 or 16 a sample, on both sides.
  CmykToRgb(const std::string &icc, bool inverted, int bits);
  ~CmykToRgb();
  CmykToRgb(const CmykToRgb &) = delete;
  CmykToRgb &operator=(const CmykToRgb &) = delete;
  // How the colours are converted, for the warning.
  const std::string &how() const { return how_; }
  // `width` pixels: 4 samples each in, 3 out, of `bits` bits (uint8_t or uint16_t).
  void convert(const void *cmyk, void *rgb, int32_t width) const;

 private:
  bool inverted_;
  int bits_;
  void *transform_ = nullptr;
  std::string how_;
};

}  // namespace morvane
