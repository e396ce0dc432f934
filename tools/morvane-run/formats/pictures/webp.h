// WebP through libwebp and its mux and demux libraries: lossy and lossless
// pictures, alpha, the ICC, EXIF and XMP chunks and chunks unknown to
// morvane-run, and animations frame by frame, each frame with its place,
// timing, blending and disposal. A lossy picture without alpha is read and
// written as the YCbCr it stores (4:2:0, BT.601, limited range) where the
// job asks for planes; every other as 8-bit RGBA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

// Past these an animation is refused before a frame is decoded: the
// frames, and the pixels of all of them, which are decoded in turn.
inline constexpr int webp_max_frames = 1 << 16;
inline constexpr int64_t webp_max_frame_pixels = int64_t{1} << 32;

std::unique_ptr<PictureReader> open_webp(const PictureSource &source, bool planes = false);
// A lossless picture (Image::lossless) is written losslessly unless
// `options.lossy`; every other at `options.quality`, its alpha lossless.
std::unique_ptr<PictureWriter> webp_writer(const Image &header, const CodedOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped);

}  // namespace morvane
