// HEIF through libheif: HEIC (HEVC, through libde265 and x265) and AVIF
// (AV1, through dav1d and libaom), each top-level picture of a file in
// turn, the primary kept primary. A YCbCr picture is read and written as
// the planes it stores (8, 10 or 12 bits, its sampling, range and matrix)
// where the job asks for planes, its alpha (the auxiliary alpha image)
// beside them; else as RGBA samples of 8 or 16 bits. The transforms
// (irot, imir) are kept as they are, not applied: the coded picture is
// read as stored, cropped to its clean aperture. EXIF, XMP, the ICC profile
// and the colour record, the other metadata items and the thumbnails (tinted
// as the EXIF one is) are kept; a depth or other auxiliary image, which
// libheif 1.15 cannot write, is named in a warning.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

// `planes`: YCbCr planes as stored, in place of RGBA rows, for a picture
// without alpha, or with it where `alpha_planes` says the writer takes
// alpha beside planes (PictureReader::alpha_plane()).
std::unique_ptr<PictureReader> open_heif(const PictureSource &source, bool planes = false, bool alpha_planes = false);
// `av1`: AVIF, else HEIC. Lossy at `options.quality`; an AVIF of a HEIF
// picture coded losslessly (Image::lossless) is coded losslessly unless
// `options.lossy`.
std::unique_ptr<PictureWriter> heif_writer(const Image &header, const CodedOptions &options, bool av1, ByteSink sink,
                                           std::vector<std::string> &dropped);

}  // namespace morvane
