// What libheif 1.15 applies to a HEIF's items but does not tell: the
// transform properties (clap, irot, imir) of each item, read from the
// boxes of the file's meta box (its property container and associations),
// and where an item's coded data lies (iloc). The boxes are walked within
// their sizes; a box that runs past its parent is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

// A clean aperture: the rectangle shown of the coded picture, centred on it
// at the offsets given (in pixels, rationals as the box stores them).
struct CleanAperture {
  double width = 0, height = 0, x_offset = 0, y_offset = 0;
};

struct ItemTransforms {
  std::optional<CleanAperture> crop;  // applied first, as the format orders them
  int orientation = 1;                // irot and imir in their order, as an EXIF orientation
};

// Where an item's data lies: extents in the file or in the meta box's idat.
struct ItemData {
  struct Extent {
    uint64_t offset, length;
  };
  bool in_idat = false;
  std::vector<Extent> extents;
};

struct HeifBoxes {
  std::map<uint32_t, ItemTransforms> transforms;  // by item ID; items without any are absent
  // The chroma sampling an item's codec stores (its hvcC or av1C; a grid's
  // first tile's): 400 (monochrome), 420, 422 or 444. libheif 1.15 decodes
  // to what it is asked for, converting, and says nothing of this.
  std::map<uint32_t, int> chroma;
  std::set<uint32_t> av1;  // the items coded in AV1 (with an av1C)
  std::map<uint32_t, ItemData> data;              // by item ID
  std::string idat;                               // the meta box's idat, where items lie in it
  std::map<uint32_t, std::string> types;          // each item's type (hvc1, av01, grid, iovl, Exif ...), by ID
};

// The meta box of a HEIF, walked; throws naming what is damaged.
HeifBoxes read_heif_boxes(const PictureSource &source);

// The first `most` bytes of an item's data; fewer where it has fewer, none
// where its extents lie outside the file.
std::string item_data(const PictureSource &source, const HeifBoxes &boxes, uint32_t item, size_t most);

// The size a derived picture (a grid or an overlay) claims in its own
// data, which libheif 1.15 decodes it at whatever its ispe says; nullopt
// for a coded picture.
std::optional<std::pair<int64_t, int64_t>> derived_size(const PictureSource &source, const HeifBoxes &boxes,
                                                        uint32_t item);

// The EXIF orientation of a rotation by `ccw` quarter turns anticlockwise
// (irot) after `orientation`, and of a mirror after it (imir: about a
// `vertical_axis`, a left-right flip, else a top-bottom one).
int rotated(int orientation, int ccw);
int mirrored(int orientation, bool vertical_axis);

}  // namespace morvane
