// TIFF through libtiff: every page of a file in turn; grey (1 to 16 bits),
// RGB, palette and CMYK (through its profile, as a CMYK JPEG) of 8 or 16
// bits, with associated or unassociated alpha, in strips or tiles, planes
// contiguous or apart, either byte order, classic or BigTIFF, read a few
// rows at a time. Written as 8- or 16-bit RGB(A) with the page's
// compression, predictor, tiles or strips, byte order and BigTIFF kept, its
// resolution, metadata tags, EXIF and GPS IFDs, XMP, IPTC, Photoshop and ICC
// tags. Floating-point and signed samples are refused by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

std::unique_ptr<PictureReader> open_tiff(const PictureSource &source);
// A picture that was not a TIFF's is written with Deflate and the
// horizontal predictor; JPEG compression at `options.quality`.
std::unique_ptr<PictureWriter> tiff_writer(const Image &header, const CodedOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped);

}  // namespace morvane
