// PNG through libspng: every colour type and depth read as RGBA samples of
// 8 or 16 bits with the chunks that carry metadata, and RGB or RGBA written
// back with them, the image data deflated on several threads. The chunks'
// framing is walked before libspng decodes, so that a damaged file is
// refused by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

std::unique_ptr<PictureReader> open_png(const PictureSource &source);
// `threads` deflate the image data at once (png_deflate.h); the file is the same for any number.
std::unique_ptr<PictureWriter> png_writer(const Image &header, ByteSink sink, std::vector<std::string> &dropped,
                                          int threads = 1);

}  // namespace morvane
