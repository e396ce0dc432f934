/*
 * Holds what the picture formats share: the pixel limit and its error, reading from memory or a
 * file, decoding a picture whole, and sorting out which metadata an output keeps. A source is read
 * through read_at(), which read_source() uses to load a file entirely. read_whole() drives a
 * reader in its required order: header, rows from top to bottom, then finish(). The reader and
 * writer methods defined here are the defaults for optional abilities, and throw std::logic_error
 * when called on a class that did not override them.
 */
#include "formats/pictures/picture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace morvane {

namespace {

// Shows a decimal only when the count is not a whole number of millions: 256000000 gives "256",
// 1500000 gives "1.5".
std::string megapixels(int64_t pixels) {
  char text[32];
  std::snprintf(text, sizeof text, pixels % 1000000 ? "%.1f" : "%.0f", double(pixels) / 1e6);
  return text;
}

}  // namespace

PictureTooLarge::PictureTooLarge(int64_t w, int64_t h, int64_t most)
    : std::runtime_error("a picture of " + std::to_string(w) + "x" + std::to_string(h) + " (" + megapixels(w * h) +
                         " megapixels) is past the limit of " + megapixels(most) +
                         " megapixels: --max-megapixels or MORVANE_MAX_MEGAPIXELS raises it"),
      width(w),
      height(h),
      limit(most) {}

// A picture of exactly the limit passes, and so does a size that is zero or negative, which is
// left to the caller.
void check_claimed_size(int64_t width, int64_t height, int64_t max_pixels) {
  if (max_pixels > 0 && width > 0 && height > 0 && width * height > max_pixels)
    throw PictureTooLarge(width, height, max_pixels);
}

std::optional<int64_t> parse_megapixels(const std::string &text) {
  if (text == "unlimited") return 0;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, because strtod then stops at the terminator just as after a
  // full parse. `!(v >= 0)` refuses NaN along with negatives, and the upper bound refuses infinity
  // and keeps the product below within int64_t. "0.5" gives 500000.
  if (text.empty() || *end || errno || !(v >= 0) || v > 1e9) return std::nullopt;
  return int64_t(v * 1e6);
}

// Returns the error instead of throwing it, so the caller writes the throw.
std::runtime_error out_of_memory(int64_t width, int64_t height) {
  return std::runtime_error("not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                            " picture");
}

Image read_whole(PictureReader &reader) {
  Image image = reader.header();
  const size_t row_samples = size_t(image.width) * 4;
  try {
    // Reserved, not filled: the pages are touched as rows arrive, so data
    // that breaks off early takes only the rows it held. Past 256 MB the
    // rows grow as they come, so that a header's claim alone (an
    // arithmetic-coded JPEG has no size floor to check it against) reserves
    // no more than that.
    image.rgba.reserve(std::min(row_samples * image.height, (size_t(1) << 28) / sizeof(uint16_t)));
  } catch (const std::bad_alloc &) {
    throw out_of_memory(image.width, image.height);
  }
  constexpr int32_t step = 16;
  for (int32_t y = 0; y < image.height; y += step) {
    const int32_t rows = std::min(step, image.height - y);
    // Grows before the address is taken, since a resize past the reserved size may move the
    // samples.
    image.rgba.resize((y + rows) * row_samples);
    reader.read_rows(&image.rgba[y * row_samples], rows);
  }
  // Replaces the header's metadata, because some formats carry more of it after the pixels;
  // finish() is valid only once the last row is read.
  image.meta = reader.finish();
  return image;
}

void PictureReader::read_planes(const FrameView &, int32_t) {
  throw std::logic_error("read_planes: the reader gives RGBA rows");
}

void PictureWriter::next_page(const Image &) {
  throw std::logic_error("next_page: the format holds one picture");
}

void PictureWriter::write_planes(const FrameView &, int32_t) {
  throw std::logic_error("write_planes: the writer takes RGBA rows");
}

size_t read_at(const PictureSource &source, uint64_t offset, void *to, size_t size) {
  if (source.bytes) {
    // Also keeps the subtraction below from wrapping around when the offset is past the end.
    if (offset >= source.bytes->size()) return 0;
    const size_t n = std::min<size_t>(size, source.bytes->size() - offset);
    std::memcpy(to, source.bytes->data() + offset, n);
    return n;
  }
  // pread may return less than asked before the end of the file, so it is repeated until the
  // buffer is full or it returns 0. A call interrupted by a signal is retried.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fileno(source.file), static_cast<char *>(to) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

std::string read_source(const PictureSource &source) {
  if (source.bytes) return *source.bytes;
  std::string bytes;
  try {
    // The size was taken earlier, so the read below is checked against it: a shorter file is an
    // error, not a truncated result.
    bytes.resize(size_t(source.size));
  } catch (const std::length_error &) {
    // A size beyond what a string can hold is reported like any other failed allocation.
    throw std::bad_alloc();
  }
  if (read_at(source, 0, bytes.data(), bytes.size()) != bytes.size()) throw std::runtime_error("the file shrank as it was read");
  return bytes;
}

void strip_metadata(Metadata &m) {
  // Built up from empty, so a field added to Metadata is stripped unless it is copied here.
  Metadata kept;
  kept.animation = m.animation;
  kept.frame = m.frame;
  kept.tiff = m.tiff;
  if (m.heif) {
    // Copies the HEIF record while `m` is still intact, then removes its metadata items and
    // thumbnails; coding, colour record and orientation remain.
    HeifImage &h = kept.heif.emplace(*m.heif);
    h.blocks.clear();
    h.thumbnails.clear();
  }
  m = std::move(kept);
}

void name_not_held(const Metadata &m, unsigned holds, std::vector<std::string> &dropped) {
  // Reports an item when it is present and its group's bit is missing from `holds`.
  auto name = [&](bool present, unsigned group, const std::string &what) {
    if (present && !(holds & group)) dropped.push_back(what);
  };
  name(!m.exif.empty(), holds_exif, "EXIF");
  name(!m.icc.empty(), holds_icc, "ICC profile");
  name(!m.xmp.empty(), holds_xmp, "XMP");
  name(!m.xmp_extension.empty(), holds_xmp_extension, "extended XMP (JPEG's own markers)");
  name(!m.photoshop.empty(), holds_iptc, "IPTC/Photoshop");
  name(!m.iptc.empty(), holds_iptc, "IPTC");
  name(!m.comments.empty(), holds_comments, "comment");
  name(m.density.has_value(), holds_density, "density");
  if (!(holds & holds_png)) {
    for (const PngText &t : m.text) dropped.push_back("PNG text '" + t.keyword + "'");
    name(m.gamma.has_value(), holds_png, "gAMA");
    name(m.chrm.has_value(), holds_png, "cHRM");
    // An sRGB intent goes unreported when the picture has an ICC profile that the output holds, as
    // the profile still describes the colours.
    name(m.srgb && !(m.icc.size() && (holds & holds_icc)), holds_png, "sRGB");
    name(m.time.has_value(), holds_png, "tIME");
    name(m.background.has_value(), holds_png, "bKGD");
    name(m.offset.has_value(), holds_png, "oFFs");
    // The type is four characters without a terminator, so its length is given.
    for (const PngChunk &c : m.chunks) dropped.push_back("PNG chunk '" + std::string(c.type.data(), 4) + "'");
  }
  if (!(holds & holds_webp)) {
    name(m.animation.has_value(), holds_webp, "the animation's loop count and background");
    name(m.frame.has_value(), holds_webp, "the frame's place and timing");
    for (const RiffChunk &c : m.riff_chunks) dropped.push_back("WebP chunk '" + std::string(c.type.data(), 4) + "'");
  }
  if (m.heif && !(holds & holds_heif)) {
    const HeifImage &h = *m.heif;
    if (!h.thumbnails.empty()) dropped.push_back("HEIF thumbnail");
    // BT.709 primaries with sRGB's or BT.709's curve is what the output is taken to be anyway
    if (h.nclx && !(h.nclx->primaries == 1 && (h.nclx->transfer == 13 || h.nclx->transfer == 1 || h.nclx->transfer == 6)))
      dropped.push_back("HEIF colour record (primaries " + std::to_string(h.nclx->primaries) + ", transfer " +
                        std::to_string(h.nclx->transfer) + ")");
    for (const HeifBlock &b : h.blocks)
      dropped.push_back("HEIF metadata '" + b.type + (b.content_type.empty() ? "" : " " + b.content_type) + "'");
  }
}

ByteSink append_to(std::string &out) {
  // The sink refers to `out` without owning it, so the string must outlive the sink and its
  // copies.
  return [&out](const unsigned char *bytes, size_t size) { out.append(reinterpret_cast<const char *>(bytes), size); };
}

}  // namespace morvane
