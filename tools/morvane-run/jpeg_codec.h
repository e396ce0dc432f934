// JPEG through libjpeg: pixels, the APP markers that carry metadata, the
// JFIF density and an estimate of the encoder's quality.
#pragma once

#include <memory>
#include <string>

#include "image.h"

namespace morvane {

std::unique_ptr<PictureReader> open_jpeg(const PictureSource &source);

// The quality 1..100 whose scaled standard luminance table is nearest to `table` (natural order).
int estimate_jpeg_quality(const unsigned short table[64]);

}  // namespace morvane
