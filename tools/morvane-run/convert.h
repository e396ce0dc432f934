// Between the pixels of files and the host's YC pixels, by the host's colour
// model (color.h): RGBA samples of 8 or 16 bits, and 8-bit video frames
// whose luma keeps its value and whose chroma is the mean of its block on
// the way back. Each works on a band of rows, so that the pool can share it.
#pragma once

#include <cstdint>

#include "host.h"
#include "image.h"
#include "y4m.h"

namespace morvane {

// Rough cost per pixel of a conversion on one core, for the band count.
inline constexpr double convert_seconds_per_pixel = 2e-9;

// Rows [row_begin, row_end) between RGBA samples and YC pixels (pitch = width).
void image_to_yc(const Image &image, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_image(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Image &image);

// A frame's pixels to YC pixels (pitch = width) for rows [row_begin, row_end),
// and back: luma keeps its value, chroma is the mean of its block.
void frame_to_yc(const Y4mHeader &h, const Y4mFrame &f, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_frame_luma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Y4mFrame &f);
void yc_to_frame_chroma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end, Y4mFrame &f);

}  // namespace morvane
