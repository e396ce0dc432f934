// JPEG through libjpeg: grey, colour and CMYK pictures read as 8-bit RGBA
// with the APP markers that carry metadata, the JFIF density, an estimate of
// the encoder's quality and whether it was progressive; written back as
// baseline or progressive JPEG with them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

struct JpegOptions {
  int quality = 90;
  int subsampling = 420;  // 420, 422 or 444
  bool progressive = false;  // with Huffman tables optimised for the picture, as progressive mode needs
  bool bare = false;         // no JFIF header and tables optimised: an EXIF thumbnail
};

// The largest side a JPEG holds.
inline constexpr int32_t jpeg_max_side = 65500;
// The most EXIF a JPEG holds: one APP1 marker's data, but "Exif\0\0".
inline constexpr size_t jpeg_exif_max = 65533 - 6;

// `planes`: the YCbCr planes as stored, where libjpeg can hand them over so
// (jpeg_planes.h), in place of RGBA rows; the reader's and writer's
// planes() say whether they do.
std::unique_ptr<PictureReader> open_jpeg(const PictureSource &source, bool planes = false);
std::unique_ptr<PictureWriter> jpeg_writer(const Image &header, const JpegOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped, bool planes = false);

// The quality 1..100 whose scaled standard luminance table is nearest to `table` (natural order).
int estimate_jpeg_quality(const unsigned short table[64]);

}  // namespace morvane
