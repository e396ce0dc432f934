/*
 * Walks a HEIF's top-level boxes to the meta box, loads its payload into one string and gathers
 * from it, by item ID, the transforms, chroma samplings, data extents and types. Reader does the
 * bounds-checked parsing; within the meta box its offsets index that one string, so a nested box
 * is read by a new Reader over a narrower range. read_heif_boxes drives the work and keeps the
 * order it needs: properties before associations, chroma before references. item_data and
 * derived_size later use the filled HeifBoxes to fetch an item's bytes. Damage is reported by
 * exceptions.
 */
#include "formats/pictures/heif_boxes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace morvane {
namespace {

// A meta box this large is refused: its item tables are held in memory.
constexpr uint64_t meta_limit = uint64_t{64} << 20;

[[noreturn]] void damaged(const std::string &what) { throw std::runtime_error("HEIF: damaged: " + what); }

// Big-endian fields of a box's payload, read within its bounds.
class Reader {
 public:
  // The string is borrowed and must outlive the Reader. Offsets are positions in the whole string,
  // so those found by one Reader can be given to another.
  Reader(const std::string &bytes, size_t begin, size_t end) : b_(bytes), at_(begin), end_(end) {}
  bool done() const { return at_ >= end_; }
  size_t at() const { return at_; }
  // Reading zero bytes gives 0 and moves nothing, which is how iloc fields of size zero come out.
  // Bytes 01 02 read as 1 << 8 | 2 = 258.
  uint64_t read(int bytes) {
    if (bytes < 0 || size_t(bytes) > end_ - at_) damaged("a box ends inside its fields");
    uint64_t v = 0;
    // Without the cast, a byte of 0x80 or more would be negative where char is signed and set the
    // high bits of v.
    for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<unsigned char>(b_[at_++]);
    return v;
  }
  // The next child box: its type and payload [begin, end).
  bool box(std::string &type, size_t &begin, size_t &end) {
    if (done()) return false;
    const size_t start = at_;
    uint64_t size = read(4);
    type = b_.substr(at_, 4);
    read(4);
    // A size of 1 says that a 64-bit size follows the type; a size of 0 says that the box runs to
    // its parent's end.
    if (size == 1) size = read(8);
    if (size == 0) size = end_ - start;
    // The size counts the header, so it cannot be less than the 8 or 16 bytes just read. A box of
    // size 20 at offset 100 has its payload at [108, 120), and the next box starts at 120.
    if (size < at_ - start || size > end_ - start) damaged("box '" + type + "' runs past its parent");
    begin = at_;
    end = start + size;
    at_ = end;
    return true;
  }

 private:
  const std::string &b_;
  size_t at_, end_;
};

// The inverse of to_pair. The mask wraps r to 0 to 3, negative values too (-1 becomes 3), so
// callers can add and subtract turns freely.
int from_pair(int r, bool flip) {
  static const int exif[2][4] = {{1, 6, 3, 8}, {2, 5, 4, 7}};
  return exif[flip][r & 3];
}

// An EXIF orientation as a turn of r quarter turns clockwise, then a left-right flip or not.
void to_pair(int orientation, int &r, bool &flip) {
  static const int turns[9] = {0, 0, 0, 2, 2, 1, 1, 3, 3};
  static const bool flips[9] = {false, false, true, false, true, true, false, true, false};
  // Values outside 1 to 8 count as 1, upright, which also keeps the lookups inside the tables.
  if (orientation < 1 || orientation > 8) orientation = 1;
  r = turns[orientation];
  flip = flips[orientation];
}

}  // namespace

// Orientation 1 turned by 1 gives r = -1, wrapped to 3, so 8. Orientation 2 (r 0, flipped) gives r
// = 1, so 5: a turn moved from after the flip to before it changes direction.
int rotated(int orientation, int ccw) {
  int r;
  bool flip;
  to_pair(orientation, r, flip);
  return from_pair(flip ? r + ccw : r - ccw, flip);  // a clockwise turn of -ccw, before the flip where there is one
}

// Orientation 6 (r 1, no flip) becomes 5 about a vertical axis and, with r 3, 7 about a horizontal
// one. Mirroring an orientation that is already flipped cancels the flip.
int mirrored(int orientation, bool vertical_axis) {
  int r;
  bool flip;
  to_pair(orientation, r, flip);
  return from_pair(vertical_axis ? r : r + 2, !flip);  // a top-bottom flip is a half turn and a left-right one
}

namespace {

// The property boxes of ipco, in order: associations number them from 1.
void read_properties(const std::string &meta, size_t begin, size_t end,
                     std::vector<std::pair<std::string, std::string>> &properties) {
  Reader ipco(meta, begin, end);
  std::string type;
  size_t b, e;
  while (ipco.box(type, b, e)) properties.emplace_back(type, meta.substr(b, e - b));
}

void read_associations(const std::string &meta, size_t begin, size_t end,
                       const std::vector<std::pair<std::string, std::string>> &properties, HeifBoxes &boxes) {
  Reader ipma(meta, begin, end);
  const uint64_t version_flags = ipma.read(4);
  const int version = int(version_flags >> 24);
  const bool wide = version_flags & 1;
  const uint64_t entries = ipma.read(4);
  // The count is not checked beforehand: each entry takes at least three bytes, so a false one
  // ends in damaged() when the box runs out.
  for (uint64_t i = 0; i < entries; i++) {
    const auto item = uint32_t(ipma.read(version < 1 ? 2 : 4));
    const int count = int(ipma.read(1));
    ItemTransforms t;
    bool any = false;
    for (int k = 0; k < count; k++) {
      // The top bit is a flag and not part of the index: 0x83 & 0x7F is 3, which names
      // properties[2]. Index 0 names no property, and numbers past the list are skipped.
      const uint64_t index = ipma.read(wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
      if (index == 0 || index > properties.size()) continue;
      const auto &[type, data] = properties[index - 1];
      if (type == "irot" && !data.empty()) {
        // Each turn or mirror is applied to the result of those before it, so the order of the
        // associations matters: a turn then a flip is not a flip then a turn.
        t.orientation = rotated(t.orientation, data[0] & 3);
        any = true;
      } else if (type == "imir" && !data.empty()) {
        // as libheif 1.15 reads and writes it: 1 a left-right flip, 0 a top-bottom one
        t.orientation = mirrored(t.orientation, data[0] & 1);
        any = true;
      } else if (type == "clap" && data.size() >= 32) {
        Reader c(data, 0, data.size());
        uint32_t v[8];
        for (uint32_t &x : v) x = uint32_t(c.read(4));
        auto ratio = [](uint32_t n, uint32_t d, bool is_signed) {
          const double num = is_signed ? double(int32_t(n)) : double(n);
          // A zero denominator gives 0 instead of an infinity. Only the offsets are signed:
          // 0xFFFFFFFF over 2 is -0.5 as an offset.
          return d == 0 ? 0.0 : num / d;
        };
        t.crop = CleanAperture{ratio(v[0], v[1], false), ratio(v[2], v[3], false), ratio(v[4], v[5], true),
                               ratio(v[6], v[7], true)};
        any = true;
      }
    }
    if (any) boxes.transforms[item] = t;
  }
}

// The chroma sampling of an HEVC or AV1 configuration box.
std::optional<int> config_chroma(const std::string &type, const std::string &data) {
  if (type == "hvcC" && data.size() > 16) {
    static const int formats[4] = {400, 420, 422, 444};
    return formats[data[16] & 3];
  }
  if (type == "av1C" && data.size() > 2) {
    const int b = static_cast<unsigned char>(data[2]);
    // Monochrome is tested first, as it overrides the two subsampling bits. Of those, 0x08 halves
    // the width and 0x04 the height, so 0x0C gives 420 and 0x08 alone 422.
    if (b & 0x10) return 400;
    return (b & 0x08) ? ((b & 0x04) ? 420 : 422) : 444;
  }
  return std::nullopt;
}

// Goes through the same ipma as read_associations, in the same layout, so a change to how entries
// are parsed belongs in both.
void read_chroma(const std::string &meta, size_t begin, size_t end,
                 const std::vector<std::pair<std::string, std::string>> &properties, HeifBoxes &boxes) {
  Reader ipma(meta, begin, end);
  const uint64_t version_flags = ipma.read(4);
  const bool wide = version_flags & 1;
  const uint64_t entries = ipma.read(4);
  for (uint64_t i = 0; i < entries; i++) {
    const auto item = uint32_t(ipma.read((version_flags >> 24) < 1 ? 2 : 4));
    const int count = int(ipma.read(1));
    for (int k = 0; k < count; k++) {
      const uint64_t index = ipma.read(wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
      if (index == 0 || index > properties.size()) continue;
      if (const auto c = config_chroma(properties[index - 1].first, properties[index - 1].second)) boxes.chroma[item] = *c;
      if (properties[index - 1].first == "av1C") boxes.av1.insert(item);
    }
  }
}

// A grid's sampling is its tiles': the first each derived item (dimg) refers to.
void read_references(const std::string &meta, size_t begin, size_t end, HeifBoxes &boxes) {
  Reader iref(meta, begin, end);
  const int version = int(iref.read(4) >> 24);
  std::string type;
  size_t b, e;
  while (iref.box(type, b, e)) {
    Reader ref(meta, b, e);
    const auto from = uint32_t(ref.read(version == 0 ? 2 : 4));
    const uint64_t count = ref.read(2);
    // An item with a sampling of its own keeps it. The others look theirs up in boxes.chroma,
    // which read_chroma must have filled before.
    if (type != "dimg" || count == 0 || boxes.chroma.count(from)) continue;
    const auto first = uint32_t(ref.read(version == 0 ? 2 : 4));
    if (const auto c = boxes.chroma.find(first); c != boxes.chroma.end()) boxes.chroma[from] = c->second;
  }
}

void read_locations(const std::string &meta, size_t begin, size_t end, HeifBoxes &boxes) {
  Reader iloc(meta, begin, end);
  const int version = int(iloc.read(4) >> 24);
  const uint64_t sizes = iloc.read(2);
  // Four sizes in bytes, packed as nibbles: 0x4400 means 4-byte offsets and lengths, with no base
  // and no index. Version 0 has no index, so its low nibble is ignored.
  const int offset_size = int(sizes >> 12), length_size = int(sizes >> 8 & 15), base_size = int(sizes >> 4 & 15),
            index_size = version >= 1 ? int(sizes & 15) : 0;
  const uint64_t items = iloc.read(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items; i++) {
    ItemData d;
    const auto item = uint32_t(iloc.read(version < 2 ? 2 : 4));
    if (version >= 1) d.in_idat = (iloc.read(2) & 15) == 1;
    iloc.read(2);  // data reference index: the file itself
    const uint64_t base = iloc.read(base_size);
    const uint64_t extents = iloc.read(2);
    for (uint64_t k = 0; k < extents; k++) {
      iloc.read(index_size);
      const uint64_t offset = iloc.read(offset_size), length = iloc.read(length_size);
      // The base is added here, so later code sees offsets from the start of the file or of idat.
      d.extents.push_back({base + offset, length});
    }
    boxes.data[item] = std::move(d);
  }
}

// Each item's type, from its entry (infe of version 2 or 3; earlier ones are not pictures).
void read_item_types(const std::string &meta, size_t begin, size_t end, HeifBoxes &boxes) {
  Reader iinf(meta, begin, end);
  const int version = int(iinf.read(4) >> 24);
  iinf.read(version == 0 ? 2 : 4);  // the count: the entries are walked to the box's end
  std::string type;
  size_t b, e;
  while (iinf.box(type, b, e)) {
    if (type != "infe") continue;
    Reader infe(meta, b, e);
    const int v = int(infe.read(4) >> 24);
    if (v < 2) continue;
    const auto item = uint32_t(infe.read(v == 2 ? 2 : 4));
    infe.read(2);  // protection index
    // This read checks that the type's four bytes are there and steps over them; the next line
    // copies them as text from four bytes back.
    infe.read(4);
    boxes.types[item] = meta.substr(infe.at() - 4, 4);
  }
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> derived_size(const PictureSource &source, const HeifBoxes &boxes,
                                                        uint32_t item) {
  const auto t = boxes.types.find(item);
  if (t == boxes.types.end() || (t->second != "grid" && t->second != "iovl")) return std::nullopt;
  // version, flags (bit 0: 32-bit sizes), then a grid's rows and columns less one, an overlay's fill colour
  const std::string d = item_data(source, boxes, item, 32);
  Reader r(d, 0, d.size());
  r.read(1);
  const int field = r.read(1) & 1 ? 4 : 2;
  r.read(t->second == "grid" ? 2 : 8);
  const auto width = int64_t(r.read(field));
  return std::pair{width, int64_t(r.read(field))};
}

std::string item_data(const PictureSource &source, const HeifBoxes &boxes, uint32_t item, size_t most) {
  const auto d = boxes.data.find(item);
  if (d == boxes.data.end()) return {};
  std::string out;
  for (const ItemData::Extent &e : d->second.extents) {
    // out never grows past most, so the subtraction cannot wrap, and a false extent length cannot
    // make the buffer larger than the caller asked for.
    const size_t n = size_t(std::min<uint64_t>(e.length, most - out.size()));
    if (d->second.in_idat) {
      if (e.offset > boxes.idat.size()) return {};
      out += boxes.idat.substr(size_t(e.offset), n);
    } else {
      std::string part(n, '\0');
      // A short read trims the part to the bytes that were there.
      part.resize(read_at(source, e.offset, part.data(), n));
      out += part;
    }
    if (out.size() >= most) break;
  }
  return out;
}

HeifBoxes read_heif_boxes(const PictureSource &source) {
  // The top-level boxes, to the meta box.
  uint64_t at = 0;
  for (;;) {
    unsigned char head[16];
    // Sixteen bytes cover the longer header. A box near the end of the file may give fewer, so 8
    // are required here and 16 only where a 64-bit size follows.
    const size_t n = read_at(source, at, head, sizeof head);
    if (n < 8) damaged("no meta box");
    uint64_t size = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
    const std::string type(reinterpret_cast<char *>(head) + 4, 4);
    size_t header = 8;
    if (size == 1) {
      if (n < 16) damaged("box '" + type + "' is cut short");
      size = 0;
      for (int i = 8; i < 16; i++) size = size << 8 | head[i];
      header = 16;
    } else if (size == 0) {
      size = uint64_t(source.size) - at;
    }
    if (size < header || at + size > uint64_t(source.size)) damaged("box '" + type + "' runs past the end of the file");
    if (type != "meta") {
      at += size;
      continue;
    }
    if (size > meta_limit) throw std::runtime_error("HEIF: a meta box of more than 64 MB is refused");
    // Only the payload is kept, so the offsets below count from the end of the meta box's header,
    // not from the start of the file.
    std::string meta(size_t(size - header), '\0');
    if (read_at(source, at + header, meta.data(), meta.size()) != meta.size()) damaged("the meta box is cut short");
    HeifBoxes boxes;
    Reader r(meta, 4, meta.size());  // after its version and flags
    std::string child;
    size_t b, e;
    std::vector<std::pair<std::string, std::string>> properties;
    // ipma and iref are only located in this walk, since the boxes they depend on may come after
    // them. An end of 0 means not found, as a real payload lies further in.
    size_t ipma_begin = 0, ipma_end = 0, iref_begin = 0, iref_end = 0;
    while (r.box(child, b, e)) {
      if (child == "iloc") read_locations(meta, b, e, boxes);
      if (child == "iref") iref_begin = b, iref_end = e;
      if (child == "idat") boxes.idat = meta.substr(b, e - b);
      if (child == "iinf") read_item_types(meta, b, e, boxes);
      if (child != "iprp") continue;
      Reader iprp(meta, b, e);
      std::string grandchild;
      size_t gb, ge;
      while (iprp.box(grandchild, gb, ge)) {
        if (grandchild == "ipco") read_properties(meta, gb, ge, properties);
        if (grandchild == "ipma" && ipma_end == 0) ipma_begin = gb, ipma_end = ge;
      }
    }
    if (ipma_end) {
      read_associations(meta, ipma_begin, ipma_end, properties, boxes);
      read_chroma(meta, ipma_begin, ipma_end, properties, boxes);
    }
    if (iref_end) read_references(meta, iref_begin, iref_end, boxes);
    return boxes;
  }
}

}  // namespace morvane
