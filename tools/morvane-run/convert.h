// Between the pixels of files and the host's YC pixels, by the host's colour
// model (color.h): RGBA samples of 8 or 16 bits, and video frames of any
// depth, subsampling and range, whose luma keeps its value and whose chroma
// is the mean of its block on the way back. Each works on a band of rows, so
// that the pool can share it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "convert_simd.h"
#include "host.h"
#include "image.h"
#include "video_format.h"

namespace morvane {

// Rough cost per pixel of a conversion on one core, for the band count.
inline constexpr double convert_seconds_per_pixel = 2e-9;

// Rows [row_begin, row_end) between RGBA samples and YC pixels (pitch = width).
void image_to_yc(const Image &image, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_image(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Image &image);

// Video samples of one format to YC pixels (pitch = width) and back. Every
// sample value of the format's range comes back as it was: the host's scale
// has at least as many steps as 12-bit video.
class VideoConverter {
 public:
  // simd_level: 2 lets the loops use AVX2 where the processor has it, 1
  // SSE4.1 at most, 0 neither (for tests that compare them).
  explicit VideoConverter(const VideoFormat &format, int simd_level = 2);
  const VideoFormat &format() const { return f_; }

  void to_yc(const FrameView &in, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) const;
  // Chroma rows [crow_begin, crow_end) and the luma rows they cover (for
  // grey, which has no chroma, the rows themselves).
  void from_yc(const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end, const FrameView &out) const;

  // One sample from the host's scale, as the tables have it.
  int32_t luma_sample(int16_t y) const { return luma_of_[uint16_t(y)]; }
  int32_t chroma_sample(int16_t c) const { return chroma_of_[uint16_t(c)]; }

 private:
  VideoFormat f_;
  std::vector<int16_t> y_of_, c_of_;           // by sample value
  std::vector<uint16_t> luma_of_, chroma_of_;  // by the 16-bit pattern of y or c
  // The tables as arithmetic, for the SSE4.1 loops, where it agrees for every value
  std::optional<ToYc> simd_to_;
  std::optional<FromYc> simd_from_;
  bool avx2_ = false;  // sixteen pixels at a time rather than eight
};

}  // namespace morvane
