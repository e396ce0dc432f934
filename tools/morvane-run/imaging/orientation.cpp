/*
 * Reads the orientation from EXIF bytes and turns pixels by it. exif_orientation walks the first
 * directory through TiffReader, whose reads are unchecked, so an offset has to pass fits() before
 * it is read; data it cannot use gives 1, no turn. oriented goes over the shown picture and
 * fetches each pixel from its stored place.
 */
#include "imaging/orientation.h"

#include <cstdint>
#include <utility>

namespace morvane {
namespace {

class TiffReader {
 public:
  explicit TiffReader(const std::string &bytes) : b_(bytes), big_(bytes.compare(0, 2, "MM") == 0) {}
  // Subtracts rather than adds, so that a huge offset cannot wrap round and pass.
  bool fits(size_t at, size_t size) const { return at <= b_.size() && size <= b_.size() - at; }
  uint32_t u16(size_t at) const { return big_ ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at); }
  uint32_t u32(size_t at) const { return big_ ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at); }

 private:
  uint32_t byte(size_t at) const { return static_cast<unsigned char>(b_[at]); }
  const std::string &b_;
  bool big_;
};

}  // namespace

int exif_orientation(const std::string &tiff) {
  if (tiff.compare(0, 4, std::string("II*\0", 4)) != 0 && tiff.compare(0, 4, std::string("MM\0*", 4)) != 0) return 1;
  const TiffReader r(tiff);
  if (!r.fits(0, 8)) return 1;
  const size_t ifd = r.u32(4);
  if (!r.fits(ifd, 2)) return 1;
  const uint32_t entries = r.u16(ifd);
  for (uint32_t i = 0; i < entries; i++) {
    const size_t at = ifd + 2 + 12 * size_t(i);
    if (!r.fits(at, 12)) return 1;
    if (r.u16(at) != 0x0112) continue;
    // A SHORT fills the first two bytes of the four-byte value field in either byte order:
    // big-endian 00 06 00 00 gives 6 here, where u32 would give 393216.
    const uint32_t type = r.u16(at + 2), value = r.u16(at + 8);
    return type == 3 && r.u32(at + 4) == 1 && value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

Image oriented(const Image &in, int orientation) {
  Image out;
  out.depth = in.depth;
  out.has_alpha = in.has_alpha;
  const bool swap = swaps_sides(orientation);
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.rgba.resize(in.rgba.size());
  // Which stored pixel shows at (x, y): the tag names where the stored
  // first row and first column go.
  const bool flip_x = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool flip_y = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  for (int32_t y = 0; y < out.height; y++)
    for (int32_t x = 0; x < out.width; x++) {
      int32_t sx = flip_x ? out.width - 1 - x : x, sy = flip_y ? out.height - 1 - y : y;
      // The flips are in shown coordinates, so they come before the swap: with 3x2 stored and
      // orientation 6, shown (0, 0) flips to (1, 0) and reads stored (0, 1), the bottom left.
      if (swap) std::swap(sx, sy);
      const uint16_t *s = &in.rgba[4 * (size_t(sy) * size_t(in.width) + size_t(sx))];
      uint16_t *d = &out.rgba[4 * (size_t(y) * size_t(out.width) + size_t(x))];
      for (int k = 0; k < 4; k++) d[k] = s[k];
    }
  return out;
}

}  // namespace morvane
