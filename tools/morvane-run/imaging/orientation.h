// EXIF orientation, for the eye only: a tinted file keeps its stored pixels
// and its tag, and a viewer turns it; the preview turns the picture itself,
// since a browser does not read the tag of a picture drawn from our pixels.
#pragma once

#include <string>

#include "formats/pictures/picture.h"

namespace morvane {

// The Orientation tag (1 to 8) of IFD0 of an EXIF TIFF structure; 1 when it
// is missing or out of range, or the structure is cut short.
int exif_orientation(const std::string &tiff);

// The orientation a viewer shows a picture by: a HEIF's turn (its irot and
// imir, the only one its viewers read), else its EXIF's.
inline int shown_orientation(const Metadata &meta) {
  return meta.heif ? meta.heif->orientation : exif_orientation(meta.exif);
}

// True when a picture of this orientation is shown with width and height swapped.
inline bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The picture as a viewer shows it, without metadata.
Image oriented(const Image &in, int orientation);

}  // namespace morvane
