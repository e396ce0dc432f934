// Between the pixels of files and the host's YC pixels, by the host's colour
// model (color.h): RGBA samples of 8 or 16 bits, and video frames of any
// depth, subsampling and range, whose luma keeps its value and whose chroma
// is the mean of its block on the way back. Each works on a band of rows, so
// that the pool can share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/colour/convert_kernels.h"
#include "host/colour/video_format.h"
#include "host.h"

namespace morvane {

// Rough cost per pixel of a conversion on one core, for the band count.
inline constexpr double convert_seconds_per_pixel = 2e-9;

// RGBA samples of 8 or 16 bits, `width` pixels a row, rows one after another.
struct RgbaRows {
  uint16_t *samples;
  int32_t width;
  int depth;  // 8 or 16
};

// Rows [row_begin, row_end) between RGBA samples and YC pixels (pitch =
// width); alpha is left as it is.
void rgba_to_yc(const RgbaRows &rgba, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_rgba(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, const RgbaRows &rgba);

// Packed pixels as other hosts hand them, `width` pixels a row, rows one
// after another, between their RGB and YC pixels (pitch = width) by BT.601;
// on the way back alpha is copied from `alpha_from` (the input's samples,
// which may be `out` itself). Rows [row_begin, row_end) of both.
//   8-bit RGBA: 4 bytes a pixel (frei0r's RGBA8888).
//   float RGBA: 4 floats a pixel, 0 to 1 black to white (GEGL's R'G'B'A
//   float); values beyond that pass as far as the host's 16-bit scale
//   reaches (8 times white either way), nothing is clipped to 0 to 1.
void rgba8_to_yc(const uint8_t *rgba, int32_t width, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_rgba8(const YC_PIXEL *yc, int32_t width, int32_t row_begin, int32_t row_end, const uint8_t *alpha_from,
                 uint8_t *out);
void rgba_float_to_yc(const float *rgba, int32_t width, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_rgba_float(const YC_PIXEL *yc, int32_t width, int32_t row_begin, int32_t row_end, const float *alpha_from,
                      float *out);

class VideoConverter;

// A format's samples as the host's scale sees them: the samples of luma's
// 0 and of chroma's, and the samples YC_ONE steps span. A luma sample v is
// lround((v - luma_low) * YC_ONE / luma_span) there, and a value y of the
// scale the sample luma_low + floor(y * luma_span / YC_ONE + 0.5), clamped
// to the depth; chroma the same about chroma_mid.
struct SampleScale {
  double luma_low, luma_span, chroma_mid, chroma_span;
};
SampleScale sample_scale(const VideoFormat &format);

// The converters' kernel, chosen as the fill's is: each kernel the processor
// offers timed over a small frame of its own (the best of several rounds,
// so that one interruption cannot make a fast one look slow), the fastest
// taken, a tie (within 1/32) going to the simpler. `seconds` is each table
// entry's best round, 0 where not timed.
struct ConvertChoice {
  const ConvertKernel *kernel;
  bool by_name;  // MORVANE_KERNEL named it
  std::vector<double> seconds;
};
ConvertChoice time_convert_kernels(std::span<const ConvertKernel> table);
// Of entries with seconds (0: not timed), the fastest, or within 1/32 of it
// the latest (the simplest); -1 when none was timed.
int fastest_convert_kernel(const std::vector<double> &seconds);
// The kernel MORVANE_KERNEL names if the processor offers it, else the timed
// choice of convert_kernels(), made once per process (on first use).
ConvertChoice convert_choice();
inline const ConvertKernel &choose_convert_kernel() { return *convert_choice().kernel; }
// "avx2 (timed, the best of 8 rounds: avx2 14 us, sse41 22 us, plain 45 us)"
std::string describe(const ConvertChoice &choice);

// Video samples of one format to YC pixels (pitch = width) and back. Every
// sample value of the format's range comes back as it was: the host's scale
// has at least as many steps as 12-bit video.
class VideoConverter {
 public:
  // `kernel` gives the 8-bit planar loops (tests compare every one of the table).
  explicit VideoConverter(const VideoFormat &format, const ConvertKernel &kernel = choose_convert_kernel());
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
  // The tables as arithmetic, for the kernel's loops, where it agrees for every value
  const ConvertKernel *kernel_;
  std::optional<ToYc> simd_to_;
  std::optional<FromYc> simd_from_;
};

}  // namespace morvane
