// JPEG through libjpeg: pixels, the APP markers that carry metadata, the
// JFIF density and an estimate of the encoder's quality.
#pragma once

#include <string>

#include "image.h"

namespace morvane {

Image decode_jpeg(const std::string &bytes);

// The quality 1..100 whose scaled standard luminance table is nearest to `table` (natural order).
int estimate_jpeg_quality(const unsigned short table[64]);

}  // namespace morvane
