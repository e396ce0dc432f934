#include "formats/exif_thumbnail.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "formats/registry.h"

namespace morvane {
namespace {

const Exiv2::byte *bytes_of(const std::string &s) { return reinterpret_cast<const Exiv2::byte *>(s.data()); }

struct Parsed {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
};

// Exiv2 reports what it skips on standard error unless told not to; its
// errors come to us as exceptions.
Parsed parse(const std::string &exif) {
  static const bool muted = (Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute), true);
  (void)muted;
  if (exif.size() > 0xFFFFFFFFu) throw std::runtime_error("EXIF: larger than a TIFF structure can be");
  Parsed p;
  try {
    p.order = Exiv2::ExifParser::decode(p.data, bytes_of(exif), uint32_t(exif.size()));
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string("EXIF: ") + e.what());
  }
  if (p.order == Exiv2::invalidByteOrder) throw std::runtime_error("EXIF: no TIFF header");
  return p;
}

// Tags of the thumbnail's IFD and the maker note's place may change; no other.
bool may_change(const Exiv2::Exifdatum &d) { return d.groupName() == "Thumbnail" || d.groupName() == "MakerNote"; }

std::multimap<std::string, std::string> tags_of(const Exiv2::ExifData &data) {
  std::multimap<std::string, std::string> tags;
  for (const Exiv2::Exifdatum &d : data)
    if (!may_change(d)) tags.emplace(d.key(), d.toString());
  return tags;
}

// `p` written back into `exif`'s bytes where its changes fit there, else laid
// out anew where that loses nothing; nullopt otherwise.
std::optional<std::string> encode(const std::string &exif, const Parsed &p, bool in_place_only) {
  std::string out = exif;
  Exiv2::Blob blob;
  Exiv2::WriteMethod how;
  try {
    how = Exiv2::ExifParser::encode(blob, bytes_of(out), uint32_t(out.size()), p.order, p.data);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (how == Exiv2::wmNonIntrusive) return out;
  // A maker note that Exiv2 does not know stays a block of bytes, whose own
  // offsets may count from the start of the TIFF structure.
  if (in_place_only || p.data.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote")) != p.data.end()) return std::nullopt;
  std::string laid(blob.begin(), blob.end());
  try {
    if (tags_of(parse(laid).data) != tags_of(p.data)) return std::nullopt;  // Exiv2 left something out
  } catch (const std::exception &) {
    return std::nullopt;
  }
  return laid;
}

std::string thumbnail_jpeg(const Image &picture, int quality) {
  JpegOptions options;
  options.quality = quality;
  options.bare = true;  // as cameras write them: no JFIF, tables made for the picture
  return encode_picture(picture, Format::jpeg, options);
}

}  // namespace

std::optional<std::string> exif_thumbnail(const std::string &exif) {
  const Parsed p = parse(exif);
  const Exiv2::ExifThumbC thumb(p.data);
  const std::string type = thumb.mimeType();
  if (type.empty()) return std::nullopt;
  if (type != "image/jpeg") throw std::runtime_error("the EXIF thumbnail is not a JPEG (" + type + ")");
  const Exiv2::DataBuf buf = thumb.copy();
  if (buf.size_ <= 0) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(buf.pData_), size_t(buf.size_));
}

std::optional<std::string> with_exif_thumbnail(const std::string &exif, const Image &picture, int quality) {
  Parsed p = parse(exif);
  auto with = [&](int q, bool in_place_only) {
    const std::string jpeg = thumbnail_jpeg(picture, q);
    Exiv2::ExifThumb(p.data).setJpegThumbnail(bytes_of(jpeg), long(jpeg.size()));
    return encode(exif, p, in_place_only);
  };
  // The thumbnail's own quality, in place or laid out anew; then lower
  // qualities, in place only.
  if (std::optional<std::string> e = with(quality, false)) return e;
  for (int q = quality - 10; q >= std::max(1, quality - 50); q -= 10)
    if (std::optional<std::string> e = with(q, true)) return e;
  return std::nullopt;
}

std::optional<std::string> with_exif_orientation(const std::string &exif, int orientation) {
  if (exif.empty()) {
    Exiv2::ExifData data;
    data["Exif.Image.Orientation"] = uint16_t(orientation);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    return std::string(blob.begin(), blob.end());
  }
  Parsed p = parse(exif);
  p.data["Exif.Image.Orientation"] = uint16_t(orientation);
  return encode(exif, p, false);
}

std::string without_exif_thumbnail(const std::string &exif) {
  Parsed p = parse(exif);
  const auto offset = p.data.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat"));
  const auto length = p.data.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormatLength"));
  const long at = offset == p.data.end() ? -1 : offset->toLong(), size = length == p.data.end() ? -1 : length->toLong();
  Exiv2::ExifThumb(p.data).erase();
  if (std::optional<std::string> e = encode(exif, p, false)) return *e;
  // In place: the thumbnail's bytes cleared, its length 0, nothing moved.
  Parsed blank = parse(exif);
  if (at < 0 || size < 0 || uint64_t(at) + uint64_t(size) > exif.size())
    throw std::runtime_error("the EXIF thumbnail cannot be removed safely");
  const Exiv2::byte none = 0;
  Exiv2::ExifThumb(blank.data).setJpegThumbnail(&none, 0);
  std::optional<std::string> e = encode(exif, blank, true);
  if (!e) throw std::runtime_error("the EXIF thumbnail cannot be removed safely");
  std::memset(e->data() + at, 0, size_t(size));
  return *e;
}

}  // namespace morvane
