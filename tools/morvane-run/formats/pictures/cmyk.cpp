/*
 * Converts rows of CMYK to RGB by one of two ways, chosen once in the constructor: a Little CMS
 * transform, or plain arithmetic where transform_ stays null. how_ records the choice in words.
 */
#include "formats/pictures/cmyk.h"

#include <lcms2.h>

namespace morvane {
namespace {

struct ProfileDeleter {
  void operator()(void *p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;

template <typename Sample>
void invert(const Sample *cmyk, Sample *rgb, int32_t width, bool inverted, unsigned max) {
  for (int32_t x = 0; x < width; x++, cmyk += 4, rgb += 3) {
    // Both factors are the light left by the ink. At 8 bits, not inverted, C = 55 and K = 127 give
    // (200 * 128 + 127) / 255 = 100. At 16 bits the largest sum, 65535 * 65535 + 32767, still fits
    // 32 bits.
    const unsigned k = inverted ? cmyk[3] : max - cmyk[3];
    for (int c = 0; c < 3; c++) rgb[c] = Sample(((inverted ? cmyk[c] : max - cmyk[c]) * k + max / 2) / max);
  }
}

}  // namespace

CmykToRgb::CmykToRgb(const std::string &icc, bool inverted, int bits) : inverted_(inverted), bits_(bits) {
  if (icc.empty()) {
    how_ = "by plain inversion (it has no ICC profile)";
    return;
  }
  const Profile cmyk(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
  if (!cmyk || cmsGetColorSpace(cmyk.get()) != cmsSigCmykData) {
    how_ = "by plain inversion (its ICC profile is not a CMYK one)";
    return;
  }
  const Profile srgb(cmsCreate_sRGBProfile());
  const bool wide = bits == 16;
  const cmsUInt32Number in = wide ? (inverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16) : (inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
  // The _REV formats read 0 as full ink. The transform does not need the profiles once made, so
  // they may close on return.
  transform_ = cmsCreateTransform(cmyk.get(), in, srgb.get(), wide ? TYPE_RGB_16 : TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  how_ = transform_ ? "through its ICC profile to sRGB" : "by plain inversion (Little CMS cannot use its ICC profile)";
}

CmykToRgb::~CmykToRgb() {
  if (transform_) cmsDeleteTransform(transform_);
}

void CmykToRgb::convert(const void *cmyk, void *rgb, int32_t width) const {
  if (transform_) return cmsDoTransform(transform_, cmyk, rgb, cmsUInt32Number(width));
  if (bits_ == 16)
    invert(static_cast<const uint16_t *>(cmyk), static_cast<uint16_t *>(rgb), width, inverted_, 65535);
  else
    invert(static_cast<const uint8_t *>(cmyk), static_cast<uint8_t *>(rgb), width, inverted_, 255);
}

}  // namespace morvane
