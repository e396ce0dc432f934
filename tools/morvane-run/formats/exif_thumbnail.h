// The JPEG thumbnail that EXIF keeps in its IFD1, read, replaced and
// removed through Exiv2, which keeps the IFDs' offsets right; and the
// orientation set, for a picture whose turn another format kept. The EXIF is
// the TIFF structure of Metadata::exif.
//
// A thumbnail is replaced in place where the new one fits in the old one's
// room, so that nothing else in the EXIF moves; else the EXIF is laid out
// anew, but only where Exiv2 does that without losing or changing a tag and
// without moving a maker note it cannot rewrite (a vendor's maker note may
// hold offsets that would then point astray).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "formats/pictures/picture.h"

namespace morvane {


// The thumbnail's JPEG bytes; nullopt when the EXIF has none. Throws with
// the reason where Exiv2 cannot read the EXIF, or the thumbnail is not a JPEG.
std::optional<std::string> exif_thumbnail(const std::string &exif);

// `exif` with its thumbnail replaced by `picture`, coded as JPEG at
// `quality`, or at a few lower qualities where only those fit in place;
// nullopt where none of that can be done safely.
std::optional<std::string> with_exif_thumbnail(const std::string &exif, const Image &picture, int quality);

// `exif` (or, where it is empty, an EXIF of its own) with the Orientation
// tag `orientation`, in place where the tag was there, else laid out anew
// where that is safe as above; nullopt otherwise. Throws where Exiv2 cannot
// read the EXIF.
std::optional<std::string> with_exif_orientation(const std::string &exif, int orientation);

// `exif` without its thumbnail: its IFD1 removed, or, where the EXIF cannot
// be laid out anew safely, the thumbnail's bytes cleared in place and its
// length set to 0. Throws with the reason where neither can be done.
std::string without_exif_thumbnail(const std::string &exif);

}  // namespace morvane
