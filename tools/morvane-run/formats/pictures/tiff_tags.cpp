/*
 * Carries metadata tags between libtiff, a list of TiffTag records and an EXIF block handled by
 * Exiv2. On the way a value is held either as raw bytes or as a run of doubles, chosen by its TIFF
 * type, so both libraries meet in one form. The libtiff functions work on whichever directory is
 * current in the handle, so the caller must select the one that matches the `ifd` it passes. Tags
 * libtiff refuses on writing, and EXIF groups with no place in the list, are named in the caller's
 * `dropped`.
 */
#include "formats/pictures/tiff_tags.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

namespace morvane {
namespace {

// The core tags libtiff keeps in fields of its own rather than in its list
// of tags, which are metadata of the page.
constexpr uint32_t core_metadata[] = {TIFFTAG_ORIENTATION, TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION,
                                      TIFFTAG_RESOLUTIONUNIT, TIFFTAG_PAGENUMBER, TIFFTAG_XPOSITION, TIFFTAG_YPOSITION};

bool is_core(uint32_t tag) { return std::find(std::begin(core_metadata), std::end(core_metadata), tag) != std::end(core_metadata); }

// Decides which member of a TiffTag holds the value: `bytes` for the first kind, `numbers` for the
// other three. Code that converts a tag must keep to the same split, or it reads the empty member.
enum class Kind { bytes, unsigned_integer, signed_integer, real };

Kind kind_of(uint16_t type) {
  switch (type) {
    case TIFF_ASCII:
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED: return Kind::bytes;
    case TIFF_SSHORT:
    case TIFF_SLONG:
    case TIFF_SLONG8: return Kind::signed_integer;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT:
    case TIFF_DOUBLE: return Kind::real;
    // SHORT, LONG, LONG8 and the IFD offset types all end up here.
    default: return Kind::unsigned_integer;
  }
}

// `count` values of `size` bytes each as libtiff hands them over: reals as
// float or double by their size, integers by theirs.
void take_values(TiffTag &t, const void *data, uint32_t count, int size) {
  const auto *p = static_cast<const unsigned char *>(data);
  const Kind kind = kind_of(t.type);
  if (kind == Kind::bytes) {
    t.bytes.assign(reinterpret_cast<const char *>(p), count);
    // Text ends at its first NUL, so "ab" followed by two NULs is kept as "ab"; text with no NUL
    // is kept whole.
    if (t.type == TIFF_ASCII) t.bytes.erase(std::find(t.bytes.begin(), t.bytes.end(), '\0'), t.bytes.end());
    return;
  }
  for (uint32_t i = 0; i < count; i++, p += size) {
    double v = 0;
    if (kind == Kind::real) {
      if (size == 4) {
        float f;
        // memcpy reads the value without assuming that `p` is aligned for its type.
        std::memcpy(&f, p, 4);
        v = f;
      } else {
        std::memcpy(&v, p, 8);
      }
    } else if (size == 1) {
      v = kind == Kind::signed_integer ? double(int8_t(*p)) : double(*p);
    } else if (size == 2) {
      uint16_t u;
      std::memcpy(&u, p, 2);
      v = kind == Kind::signed_integer ? double(int16_t(u)) : double(u);
    } else if (size == 4) {
      uint32_t u;
      std::memcpy(&u, p, 4);
      v = kind == Kind::signed_integer ? double(int32_t(u)) : double(u);
    } else {
      uint64_t u;
      std::memcpy(&u, p, 8);
      v = kind == Kind::signed_integer ? double(int64_t(u)) : double(u);
    }
    t.numbers.push_back(v);
  }
}

// The values of `t` as libtiff takes them for a field of `size`-byte elements.
std::vector<unsigned char> give_values(const TiffTag &t, int size, uint32_t &count) {
  std::vector<unsigned char> out;
  if (kind_of(t.type) == Kind::bytes) {
    out.assign(t.bytes.begin(), t.bytes.end());
    // libtiff expects C strings, and the terminator belongs to the count: "abc" gives a count of
    // 4.
    if (t.type == TIFF_ASCII) out.push_back(0);
    count = uint32_t(out.size());
    return out;
  }
  count = uint32_t(t.numbers.size());
  out.resize(size_t(count) * size);
  unsigned char *p = out.data();
  for (double v : t.numbers) {
    const bool real = kind_of(t.type) == Kind::real;
    if (real && size == 4) {
      const float f = float(v);
      std::memcpy(p, &f, 4);
    } else if (real) {
      std::memcpy(p, &v, 8);
    } else if (size == 1) {
      *p = uint8_t(int64_t(v));
    } else if (size == 2) {
      // Going through int64_t first keeps negative numbers defined, since converting a negative
      // double straight to an unsigned type is undefined. For example -2 becomes 65534, the same
      // 16 bits as a signed -2.
      const uint16_t u = uint16_t(int64_t(v));
      std::memcpy(p, &u, 2);
    } else if (size == 4) {
      const uint32_t u = uint32_t(int64_t(v));
      std::memcpy(p, &u, 4);
    } else {
      const uint64_t u = uint64_t(int64_t(v));
      std::memcpy(p, &u, 8);
    }
    p += size;
  }
  return out;
}

// Reads one core tag, and returns false when libtiff has no value for it. TIFFGetField is variadic
// and writes through the pointers it gets, so each branch must pass exactly the type libtiff
// stores: one uint16_t, two of them for the page number, or a float.
bool read_core(TIFF *tif, uint32_t tag, TiffTag &t) {
  t.tag = uint16_t(tag);
  if (tag == TIFFTAG_ORIENTATION || tag == TIFFTAG_RESOLUTIONUNIT) {
    uint16_t v;
    if (!TIFFGetField(tif, tag, &v)) return false;
    t.type = TIFF_SHORT;
    t.numbers = {double(v)};
  } else if (tag == TIFFTAG_PAGENUMBER) {
    uint16_t a, b;
    if (!TIFFGetField(tif, tag, &a, &b)) return false;
    t.type = TIFF_SHORT;
    t.numbers = {double(a), double(b)};
  } else {
    float v;
    if (!TIFFGetField(tif, tag, &v)) return false;
    t.type = TIFF_RATIONAL;
    t.numbers = {double(v)};
  }
  return true;
}

// The counterpart of read_core. Variadic arguments are promoted, so the 16-bit values go as
// unsigned and the float fields as double. A page number needs both of its values, the page and
// the total; with any other count it is refused.
bool write_core(TIFF *tif, const TiffTag &t) {
  if (t.numbers.empty()) return false;
  if (t.tag == TIFFTAG_PAGENUMBER)
    return t.numbers.size() == 2 && TIFFSetField(tif, t.tag, unsigned(t.numbers[0]), unsigned(t.numbers[1]));
  if (t.tag == TIFFTAG_ORIENTATION || t.tag == TIFFTAG_RESOLUTIONUNIT) return TIFFSetField(tif, t.tag, unsigned(t.numbers[0]));
  return TIFFSetField(tif, t.tag, t.numbers[0]);
}

// Fetches one tag in the calling form its libtiff field description asks for: a count with a
// pointer, a C string, a pointer to a fixed array, or a scalar written in place. Gives nullopt
// when the tag is unknown to libtiff, has no value or has no usable element size.
std::optional<TiffTag> read_tag(TIFF *tif, uint32_t tag, TiffTag::Ifd ifd) {
  const TIFFField *f = TIFFFieldWithTag(tif, tag);
  if (!f) return std::nullopt;
  TiffTag t;
  t.ifd = ifd;
  t.tag = uint16_t(tag);
  t.type = uint16_t(TIFFFieldDataType(f));
  const int size = TIFFFieldSetGetSize(f), readcount = TIFFFieldReadCount(f);
  if (size <= 0) return std::nullopt;
  const void *data = nullptr;
  if (TIFFFieldPassCount(f)) {
    uint32_t n32 = 0;
    uint16_t n16 = 0;
    // libtiff writes the count through the pointer, so the variable must have the width the field
    // declares, 16 or 32 bits.
    const bool wide = TIFFFieldSetGetCountSize(f) == 4;
    if (!(wide ? TIFFGetField(tif, tag, &n32, &data) : TIFFGetField(tif, tag, &n16, &data)) || !data) return std::nullopt;
    take_values(t, data, wide ? n32 : n16, size);
  } else if (t.type == TIFF_ASCII) {
    const char *s = nullptr;
    if (!TIFFGetField(tif, tag, &s) || !s) return std::nullopt;
    t.bytes = s;
  } else if (readcount > 1) {
    if (!TIFFGetField(tif, tag, &data) || !data) return std::nullopt;
    take_values(t, data, uint32_t(readcount), size);
  } else if (readcount == 1) {
    // Room for the widest scalar, 8 bytes. libtiff stores the value at its start and take_values
    // reads back `size` bytes of it.
    alignas(8) unsigned char scalar[8] = {};
    if (!TIFFGetField(tif, tag, scalar)) return std::nullopt;
    take_values(t, scalar, 1, size);
  } else {
    return std::nullopt;  // counted by something else (samples per pixel): a layout tag
  }
  return t;
}

// Layout and coding, set by the writer; or kept in fields of their own.
const std::set<uint32_t> &not_metadata() {
  static const std::set<uint32_t> tags = {
      254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277, 278, 279, 280, 281, 284, 288, 289, 290, 291,
      292, 293, 301, 317, 320, 322, 323, 324, 325, 330, 332, 333, 334, 336, 338, 339, 340, 341, 342, 347, 512, 513,
      514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532, 32995, 32996, 32997, 32998,
      TIFFTAG_XMLPACKET, TIFFTAG_ICCPROFILE, TIFFTAG_RICHTIFFIPTC, TIFFTAG_PHOTOSHOP, TIFFTAG_EXIFIFD, TIFFTAG_GPSIFD,
      TIFFTAG_IMAGESOURCEDATA};
  return tags;
}

// A real as a ratio of 32-bit integers, the nearest with the smallest denominator.
std::pair<int64_t, int64_t> ratio_of(double v, bool is_signed) {
  if (!std::isfinite(v)) return {0, 1};
  const double limit = is_signed ? 2147483647.0 : 4294967295.0;
  // past what 32 bits hold (a tag of this kind stored as a float): the largest
  if (std::fabs(v) > limit) return {int64_t(std::copysign(limit, v)), 1};
  // Whole numbers need no expansion: 300 gives 300/1.
  if (std::floor(v) == v) return {int64_t(v), 1};
  // Continued fraction, with h1/k1 the latest convergent and h0/k0 the one before. For 2.5 the
  // first term 2 gives 2/1, the remainder 0.5 inverts to 2, and the second term gives
  // (2*2+1)/(2*1+0) = 5/2, which is exact.
  int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double x = v;
  for (int i = 0; i < 40; i++) {
    // floor, not truncation, keeps the remainder from going negative, so the denominators stay
    // positive and the sign stays in the numerator: -2.5 goes through -3/1 to -5/2.
    const double a = std::floor(x);
    if (std::fabs(a) > limit) break;  // the next term alone is past 32 bits
    const int64_t h2 = int64_t(a) * h1 + h0, k2 = int64_t(a) * k1 + k0;
    // Stops before a convergent that 32 bits cannot hold, leaving the last one that fits.
    if (std::fabs(double(h2)) > limit || double(k2) > limit) break;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
    // Close enough is one part in 10^9 of the value. The test `x == a` also guards the next line,
    // which would divide by zero when no remainder is left.
    if (std::fabs(v - double(h1) / double(k1)) <= std::fabs(v) * 1e-9 || x == a) break;
    x = 1 / (x - a);
  }
  return k1 == 0 ? std::pair<int64_t, int64_t>{0, 1} : std::pair<int64_t, int64_t>{h1, k1};
}

const char *group_of(TiffTag::Ifd ifd) { return ifd == TiffTag::main ? "Image" : ifd == TiffTag::exif ? "Photo" : "GPSInfo"; }

}  // namespace

// Numbers from 65536 up are libtiff's pseudo-tags, settings of its codecs that are not stored in a
// file, and would not fit the 16-bit tag number either.
bool is_metadata_tag(uint32_t tag) { return tag < 65536 && !not_metadata().count(tag); }

// The core tags come first and only for the main directory; then follows libtiff's own list,
// filtered by `keep`, where null keeps everything. Tags that cannot be read are left out without a
// report.
std::vector<TiffTag> read_tiff_tags(TIFF *tif, TiffTag::Ifd ifd, bool (*keep)(uint32_t tag)) {
  std::vector<TiffTag> tags;
  if (ifd == TiffTag::main)
    for (uint32_t tag : core_metadata) {
      TiffTag t;
      if (read_core(tif, tag, t)) tags.push_back(std::move(t));
    }
  const int n = TIFFGetTagListCount(tif);
  for (int i = 0; i < n; i++) {
    const uint32_t tag = TIFFGetTagListEntry(tif, i);
    if (keep && !keep(tag)) continue;
    if (std::optional<TiffTag> t = read_tag(tif, tag, ifd)) tags.push_back(std::move(*t));
  }
  return tags;
}

void write_tiff_tags(TIFF *tif, const std::vector<TiffTag> &tags, TiffTag::Ifd ifd, std::vector<std::string> &dropped) {
  // A writable array because the name member of TIFFFieldInfo is a plain char *, and static so
  // that it outlives this call.
  static char unknown_name[] = "Unknown";
  for (const TiffTag &t : tags) {
    if (t.ifd != ifd) continue;
    const std::string name = std::string(ifd == TiffTag::exif ? "EXIF tag " : ifd == TiffTag::gps ? "GPS tag " : "TIFF tag ") +
                             std::to_string(t.tag);
    if (ifd == TiffTag::main && is_core(t.tag)) {
      if (!write_core(tif, t)) dropped.push_back(name);
      continue;
    }
    // A tag libtiff does not know must be declared before it can be set. It is declared under its
    // own type with a variable 32-bit count, so it is written below through the branch that passes
    // a count.
    if (!TIFFFindField(tif, t.tag, TIFF_ANY)) {
      TIFFFieldInfo info{t.tag, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFFDataType(t.type), FIELD_CUSTOM, 1, 1, unknown_name};
      if (TIFFMergeFieldInfo(tif, &info, 1) != 0) {
        dropped.push_back(name);
        continue;
      }
    }
    const TIFFField *f = TIFFFieldWithTag(tif, t.tag);
    const int size = f ? TIFFFieldSetGetSize(f) : 0, writecount = f ? TIFFFieldWriteCount(f) : 0;
    // Bytes and numbers live in different members, so a tag whose kind disagrees with libtiff's on
    // this point has nothing to convert. Integers and reals share `numbers` and may still be
    // exchanged.
    if (!f || size <= 0 || (kind_of(uint16_t(TIFFFieldDataType(f))) == Kind::bytes) != (kind_of(t.type) == Kind::bytes)) {
      dropped.push_back(name);
      continue;
    }
    TiffTag as = t;
    as.type = uint16_t(TIFFFieldDataType(f));  // libtiff writes the type it knows the tag by
    uint32_t count = 0;
    const std::vector<unsigned char> values = give_values(as, size, count);
    int ok = 0;
    // The argument list must match the field's declaration, as the compiler cannot check variadic
    // calls. A 16-bit count is passed as int because it would be promoted to that anyway.
    if (TIFFFieldPassCount(f)) {
      ok = TIFFFieldSetGetCountSize(f) == 4 ? TIFFSetField(tif, t.tag, count, values.data())
                                            : TIFFSetField(tif, t.tag, int(count), values.data());
    } else if (as.type == TIFF_ASCII) {
      ok = TIFFSetField(tif, t.tag, reinterpret_cast<const char *>(values.data()));
    } else if (writecount == 1 && count == 1) {
      const Kind kind = kind_of(as.type);
      const double v = t.numbers[0];
      ok = kind == Kind::real ? TIFFSetField(tif, t.tag, v)
           : size == 8        ? TIFFSetField(tif, t.tag, uint64_t(int64_t(v)))
                              : TIFFSetField(tif, t.tag, uint32_t(int64_t(v)));
    } else if (writecount > 1 && count == uint32_t(writecount)) {
      // libtiff reads a fixed number of elements here and is not told the count, so a shorter
      // array would be read past its end. With a mismatch `ok` stays 0 and the tag is reported as
      // dropped.
      ok = TIFFSetField(tif, t.tag, values.data());
    }
    if (!ok) dropped.push_back(name);
  }
}

// Builds a little-endian EXIF block out of the tags, or an empty string when none could be placed.
// Numbers are handed to Exiv2 as text separated by spaces, which it parses by the value's type:
// the rationals 72 and 2.5 become "72/1 5/2".
std::string exif_of_tiff_tags(const std::vector<TiffTag> &tags) {
  Exiv2::ExifData data;
  for (const TiffTag &t : tags) {
    if (t.type < 1 || t.type > 12) continue;  // Exiv2 0.27 knows the classic TIFF types
    try {
      const Exiv2::ExifKey key(t.tag, group_of(t.ifd));
      auto value = Exiv2::Value::create(Exiv2::TypeId(t.type));
      const Kind kind = kind_of(t.type);
      if (t.type == TIFF_ASCII) {
        value->read(t.bytes);
      } else if (kind == Kind::bytes) {
        value->read(reinterpret_cast<const Exiv2::byte *>(t.bytes.data()), long(t.bytes.size()), Exiv2::littleEndian);
      } else {
        std::string text;
        for (double v : t.numbers) {
          if (!text.empty()) text += ' ';
          if (t.type == TIFF_RATIONAL || t.type == TIFF_SRATIONAL) {
            const auto [n, d] = ratio_of(v, t.type == TIFF_SRATIONAL);
            text += std::to_string(n) + "/" + std::to_string(d);
          } else if (kind == Kind::real) {
            char buf[32];
            // 17 significant digits bring a double back unchanged, and the longest result fits the
            // buffer.
            std::snprintf(buf, sizeof buf, "%.17g", v);
            text += buf;
          } else {
            text += std::to_string(int64_t(v));
          }
        }
        value->read(text);
      }
      data.add(key, value.get());
    } catch (const std::exception &) {
      // a tag Exiv2 cannot place: the other formats' EXIF goes without it
    }
  }
  if (data.empty()) return {};
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  return std::string(blob.begin(), blob.end());
}

// The way back from exif_of_tiff_tags, sorting Exiv2's groups into the three directories. An EXIF
// block Exiv2 cannot decode throws, whereas groups that have no directory here are only reported.
std::vector<TiffTag> tiff_tags_of_exif(const std::string &exif, std::vector<std::string> &dropped) {
  // A static initialiser runs once, on the first call; the log level it sets holds for the whole
  // process.
  static const bool muted = (Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute), true);
  (void)muted;
  Exiv2::ExifData data;
  try {
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte *>(exif.data()), uint32_t(exif.size()));
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string("EXIF: ") + e.what());
  }
  std::vector<TiffTag> tags;
  // A set, because one thumbnail or maker note has many tags and should be reported once.
  std::set<std::string> lost;
  for (const Exiv2::Exifdatum &d : data) {
    const std::string group = d.groupName();
    TiffTag t;
    if (group == "Image")
      t.ifd = TiffTag::main;
    else if (group == "Photo")
      t.ifd = TiffTag::exif;
    else if (group == "GPSInfo")
      t.ifd = TiffTag::gps;
    else {
      lost.insert(group == "Thumbnail" ? "the EXIF thumbnail (a TIFF keeps pages, not thumbnails)"
                  : group == "Iop"     ? "the EXIF interoperability IFD"
                                       : "the EXIF maker note (Exiv2 reads it apart: '" + group + "')");
      continue;
    }
    t.tag = d.tag();
    t.type = uint16_t(d.typeId());
    // Layout tags of the main group describe the picture the EXIF came from, not the page being
    // written, so they are skipped without a report.
    if ((t.ifd == TiffTag::main && !is_metadata_tag(t.tag)) || t.type < 1 || t.type > 12) continue;
    const Kind kind = kind_of(t.type);
    if (kind == Kind::bytes) {
      std::string bytes(size_t(d.size()), '\0');
      d.copy(reinterpret_cast<Exiv2::byte *>(bytes.data()), Exiv2::littleEndian);
      t.bytes = std::move(bytes);
      if (t.type == TIFF_ASCII) t.bytes.erase(std::find(t.bytes.begin(), t.bytes.end(), '\0'), t.bytes.end());
    } else {
      for (long i = 0; i < d.count(); i++) {
        if (t.type == TIFF_RATIONAL || t.type == TIFF_SRATIONAL) {
          const Exiv2::Rational r = d.toRational(i);
          // A zero denominator becomes 0, so that no infinity or NaN enters the list.
          t.numbers.push_back(r.second == 0 ? 0.0 : double(r.first) / double(r.second));
        } else if (kind == Kind::real) {
          t.numbers.push_back(d.toFloat(i));
        } else {
          t.numbers.push_back(double(d.toLong(i)));
        }
      }
    }
    tags.push_back(std::move(t));
  }
  dropped.insert(dropped.end(), lost.begin(), lost.end());
  return tags;
}

}  // namespace morvane
