// Pictures in files: PNG (libspng) and JPEG (TurboJPEG), decoded to RGBA
// samples of 8 or 16 bits and converted to and from the host's YC pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace morvane {

enum class ImageFormat { png, jpeg };

struct Image {
  int32_t width = 0, height = 0;
  int depth = 8;           // bits per sample: 8 or 16
  bool has_alpha = false;  // passed through unchanged
  std::vector<uint16_t> rgba;  // width * height * 4 samples
};

// The format from a file's first bytes, or from a file name's extension.
bool sniff_format(const std::string &bytes, ImageFormat &format);
bool format_from_name(const std::string &path, ImageFormat &format);

// Throw std::runtime_error with the reason; the caller adds the file's name.
Image decode_image(const std::string &bytes);
std::string encode_png(const Image &image);
std::string encode_jpeg(const Image &image, int quality = 95);

// The largest picture the 32-bit host can address: pixels * 6 bytes below 2^31.
void check_geometry(int64_t width, int64_t height);

// Rows [row_begin, row_end) between RGBA samples and YC pixels (pitch = width).
void image_to_yc(const Image &image, int32_t row_begin, int32_t row_end, YC_PIXEL *yc);
void yc_to_image(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Image &image);

}  // namespace morvane
