// A TIFF page's metadata tags read and written through libtiff whatever
// they are (those libtiff knows and those it does not), and the same tags
// as an EXIF structure through Exiv2, for the other formats: their EXIF is
// the TIFF's IFD0 metadata, EXIF IFD and GPS IFD.
#pragma once

#include <tiffio.h>

#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

// Whether a tag of a page's own IFD is one of its metadata, kept as a tag:
// not its layout or coding, which the writer sets itself, nor what another
// field of Metadata holds (XMP, ICC, IPTC, Photoshop), nor the EXIF and GPS
// IFDs' pointers.
bool is_metadata_tag(uint32_t tag);

// The tags of the directory `tif` is on (a page's, or its EXIF or GPS IFD
// read with TIFFReadEXIFDirectory or TIFFReadGPSDirectory) that `keep` says
// to keep, as `ifd`'s.
std::vector<TiffTag> read_tiff_tags(TIFF *tif, TiffTag::Ifd ifd, bool (*keep)(uint32_t tag));

// Each of `tags` of `ifd` set on the directory `tif` is writing, a tag
// libtiff does not know made known to it first; those it refuses are
// named in `dropped`.
void write_tiff_tags(TIFF *tif, const std::vector<TiffTag> &tags, TiffTag::Ifd ifd, std::vector<std::string> &dropped);

// The tags as an EXIF (a TIFF structure, little-endian), through Exiv2;
// empty where there are none.
std::string exif_of_tiff_tags(const std::vector<TiffTag> &tags);

// An EXIF's IFD0, EXIF and GPS tags as TIFF tags; what a TIFF page cannot
// keep of it (its thumbnail, a maker note Exiv2 took apart) named in `dropped`.
// Throws where Exiv2 cannot read it.
std::vector<TiffTag> tiff_tags_of_exif(const std::string &exif, std::vector<std::string> &dropped);

}  // namespace morvane
