// Pictures in files: PNG (libspng) and JPEG (libjpeg), decoded to RGBA
// samples of 8 or 16 bits with the metadata the file carries, and encoded
// back. The conversions to the host's YC pixels are in convert.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry.h"

namespace morvane {

enum class ImageFormat { png, jpeg };

// Pixel density: JFIF's units (0 aspect ratio only, 1 per inch, 2 per cm)
// and PNG's (3 per metre, 0 aspect ratio only).
struct Density {
  enum Unit : uint8_t { aspect = 0, per_inch = 1, per_cm = 2, per_metre = 3 };
  Unit unit = aspect;
  uint32_t x = 1, y = 1;
};

struct PngText {
  int type;  // SPNG_TEXT, SPNG_ZTXT or SPNG_ITXT
  std::string keyword, text, language, translated;
  bool compressed = false;  // iTXt only
};

// What a picture carries besides its pixels. The pixels are tinted as
// stored: the profile and the orientation are kept, not applied.
struct Metadata {
  std::string exif;  // TIFF structure, without JPEG's "Exif\0\0"
  std::string icc, icc_name;
  std::string xmp;                    // the packet
  std::string photoshop;              // JPEG APP13 resources: IPTC lives there
  std::vector<std::string> comments;  // JPEG COM, PNG "Comment" text
  std::optional<Density> density;
  // PNG's own chunks, kept PNG to PNG
  std::vector<PngText> text;
  std::optional<uint32_t> gamma;                // gAMA, 100000 x gamma
  std::optional<std::array<uint32_t, 8>> chrm;  // cHRM: white, red, green, blue x and y
  std::optional<uint8_t> srgb;                  // sRGB rendering intent
  std::optional<std::array<uint16_t, 6>> time;  // tIME: year, month, day, hour, minute, second
};

struct Image {
  int32_t width = 0, height = 0;
  int depth = 8;           // bits per sample: 8 or 16
  bool has_alpha = false;  // passed through unchanged
  std::vector<uint16_t> rgba;  // width * height * 4 samples
  Metadata meta;
  int jpeg_quality = 0;  // the source JPEG's quality, estimated from its tables; 0 when not a JPEG
  std::vector<std::string> warnings;  // what the reader skipped of the file
};

struct JpegOptions {
  int quality = 90;
  int subsampling = 420;  // 420, 422 or 444
};

// The format from a file's first bytes.
bool sniff_format(const std::string &bytes, ImageFormat &format);
// A PNG's size from its header alone; false for anything else.
bool png_size(const std::string &bytes, uint32_t &width, uint32_t &height);

// Throw std::runtime_error with the reason; the caller adds the file's name.
// What a format cannot hold of the metadata is named in `dropped`.
Image decode_image(const std::string &bytes);
std::string encode_png(const Image &image, std::vector<std::string> *dropped = nullptr);
std::string encode_jpeg(const Image &image, const JpegOptions &options, std::vector<std::string> *dropped = nullptr);

// Box-filtered down to fit width x height (never enlarged), 8 bits a
// sample, opaque, without metadata: a preview or a contact sheet's panel.
Image scaled_to_fit(const Image &in, int32_t width, int32_t height);

// "not enough memory for a WxH picture"
std::runtime_error out_of_memory(int64_t width, int64_t height);


}  // namespace morvane
