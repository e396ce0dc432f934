/*
 * Reads and writes PNG through libspng, with a chunk walk of its own ahead of decoding and a
 * separate threaded deflater for the image data it writes. Opening checks framing and CRCs,
 * collects the metadata known so far and starts decoding, row by row or, for an interlaced
 * picture, whole; finishing collects the metadata again, since chunks may follow the pixels.
 * Writing sends the leading chunks to the sink during construction, then packs rows for the
 * deflater, and must get exactly the header's number of rows. Profiles stored as text become
 * Metadata fields when read; XMP and Photoshop data become text chunks again when written.
 */
#include "formats/png.h"

#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "formats/geometry.h"
#include "formats/png_deflate.h"

namespace morvane {
namespace {

const char xmp_keyword[] = "XML:com.adobe.xmp";
const char raw_profile[] = "Raw profile type ";

struct SpngDeleter {
  void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Spng = std::unique_ptr<spng_ctx, SpngDeleter>;

void spng_check(int rc, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string("PNG ") + what + ": " + spng_strerror(rc));
}

// ImageMagick's form of a profile in PNG text: "\nNAME\n  LENGTH\n" and the
// bytes in hex, 36 a line.
bool decode_raw_profile(const std::string &text, std::string &bytes) {
  // Searching from 1 passes over the opening newline and finds the one after the name. For
  // "\n8bim\n       2\n3842\n", `at` is 5, `length` is 2 and `bytes` becomes "8B".
  size_t at = text.find('\n', 1);
  if (text.empty() || text[0] != '\n' || at == std::string::npos) return false;
  char *end = nullptr;
  const unsigned long length = std::strtoul(text.c_str() + at + 1, &end, 10);
  // Two hex digits make a byte, so a length above half the text cannot be met; it is refused
  // before reserve() is asked for that much.
  if (end == text.c_str() + at + 1 || length > text.size() / 2) return false;
  bytes.clear();
  bytes.reserve(length);
  int high = -1;
  // Anything but a hex digit, line breaks included, is passed over; `high` holds the first digit
  // of a pair until the second arrives.
  for (const char *p = end; *p && bytes.size() < length; p++) {
    const int v = std::isxdigit(static_cast<unsigned char>(*p))
                      ? (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10))
                      : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return bytes.size() == length;
}

std::string encode_raw_profile(const std::string &name, const std::string &bytes) {
  static const char hex[] = "0123456789abcdef";
  // The length is right-aligned in 8 columns: 300 gets 5 spaces ahead of it. The min keeps the
  // unsigned subtraction from wrapping for longer numbers.
  std::string text = "\n" + name + "\n" + std::string(8 - std::min<size_t>(8, std::to_string(bytes.size()).size()), ' ') +
                     std::to_string(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 36 == 0) text += '\n';
    text += hex[static_cast<unsigned char>(bytes[i]) >> 4];
    text += hex[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return text + "\n";
}

// Metadata::exif holds the EXIF without this 6-byte prefix. The length is given because the
// literal contains NULs and would otherwise end at the first.
std::string strip_exif_header(std::string exif) {
  if (exif.rfind(std::string("Exif\0\0", 6), 0) == 0) exif.erase(0, 6);
  return exif;
}

// A text chunk that is really a profile or XMP goes into its own field, so
// that each output format can write it in its own way.
void take_text(const spng_text &t, Metadata &m) {
  const std::string keyword = t.keyword, text(t.text, t.length);
  std::string bytes;
  // A field that is already filled is not overwritten: a second XMP or a second profile of a kind,
  // like a raw profile that does not decode, goes to m.text and stays a text chunk.
  if (keyword == xmp_keyword && m.xmp.empty()) {
    m.xmp = text;
  } else if (keyword.rfind(raw_profile, 0) == 0 && decode_raw_profile(text, bytes)) {
    const std::string kind = keyword.substr(sizeof raw_profile - 1);
    // An APP1 profile can hold other things than EXIF, so it is taken only with the "Exif" prefix;
    // a profile named "exif" is taken without one too.
    if ((kind == "exif" || kind == "APP1") && m.exif.empty() && bytes.rfind("Exif", 0) == 0) {
      m.exif = strip_exif_header(bytes);
    } else if (kind == "exif" && m.exif.empty()) {
      m.exif = bytes;
    } else if ((kind == "icc" || kind == "icm") && m.icc.empty()) {
      m.icc = bytes;
    } else if (kind == "xmp" && m.xmp.empty()) {
      m.xmp = bytes;
    } else if (kind == "8bim" && m.photoshop.empty()) {
      m.photoshop = bytes;
    } else {
      m.text.push_back({t.type, keyword, text, t.language_tag ? t.language_tag : "",
                        t.translated_keyword ? t.translated_keyword : "", t.compression_flag != 0});
    }
  } else if (keyword == "Comment") {
    // Drops the chunk's type and language: write_png_metadata() puts a comment back as iTXt with
    // an empty language.
    m.comments.push_back(text);
  } else {
    m.text.push_back({t.type, keyword, text, t.language_tag ? t.language_tag : "",
                      t.translated_keyword ? t.translated_keyword : "", t.compression_flag != 0});
  }
}

// Called twice for a picture, before the pixels and from finish(). A nonzero result from a getter
// is taken to mean that the chunk is not there, and leaves the field as it was.
void read_png_metadata(spng_ctx *ctx, Metadata &m) {
  uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0) {
    std::vector<spng_text> texts(n);
    if (spng_get_text(ctx, texts.data(), &n) == 0)
      for (uint32_t i = 0; i < n; i++) take_text(texts[i], m);
  }
  spng_exif exif;
  // Read after the texts, so that a real eXIf chunk, and likewise iCCP below, replaces a profile
  // found in text form.
  if (spng_get_exif(ctx, &exif) == 0) m.exif = strip_exif_header(std::string(exif.data, exif.length));
  spng_iccp iccp;
  if (spng_get_iccp(ctx, &iccp) == 0) {
    m.icc.assign(iccp.profile, iccp.profile_len);
    m.icc_name = iccp.profile_name;
  }
  spng_phys phys;
  if (spng_get_phys(ctx, &phys) == 0)
    m.density = Density{phys.unit_specifier == 1 ? Density::per_metre : Density::aspect, phys.ppu_x, phys.ppu_y};
  uint32_t gamma;
  if (spng_get_gama_int(ctx, &gamma) == 0) m.gamma = gamma;
  spng_chrm_int c;
  if (spng_get_chrm_int(ctx, &c) == 0)
    m.chrm = {c.white_point_x, c.white_point_y, c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y};
  uint8_t intent;
  if (spng_get_srgb(ctx, &intent) == 0) m.srgb = intent;
  spng_time t;
  if (spng_get_time(ctx, &t) == 0) m.time = {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Bytes of a source at an offset, without moving a file's own position:
// fewer than asked only at the end.
size_t read_at(const PictureSource &source, uint64_t offset, void *to, size_t size) {
  if (source.bytes) {
    if (offset >= source.bytes->size()) return 0;
    const size_t n = std::min<size_t>(size, source.bytes->size() - offset);
    std::memcpy(to, source.bytes->data() + offset, n);
    return n;
  }
  size_t done = 0;
  while (done < size) {
    // pread leaves the file position alone, on which libspng's own reading depends. It may return
    // less than asked, hence the loop, and an interrupted call is repeated.
    const ssize_t n = pread(fileno(source.file), static_cast<char *>(to) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

// The range must lie within the source, which check_chunks() verifies first. A file is read
// through a block of at most 64 KiB, so that a huge chunk is not held in memory whole.
uint32_t crc_of(const PictureSource &source, uint64_t offset, uint32_t length) {
  uLong crc = crc32(0, nullptr, 0);
  if (source.bytes) return uint32_t(crc32(crc, reinterpret_cast<const Bytef *>(source.bytes->data() + offset), length));
  std::vector<unsigned char> block(std::min<uint32_t>(length, 1 << 16));
  for (uint32_t done = 0; done < length;) {
    const size_t n = read_at(source, offset + done, block.data(), std::min<size_t>(block.size(), length - done));
    if (n == 0) break;
    crc = crc32(crc, block.data(), uInt(n));
    done += uint32_t(n);
  }
  return uint32_t(crc);
}

struct ChunkCheck {
  std::vector<std::string> damaged;  // ancillary chunks with a wrong CRC, which libspng skips
  bool metadata_after_pixels = false;
};

bool is_metadata_chunk(const std::string &type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME" || type == "eXIf";
}

// The chunks' framing, walked before libspng decodes: libspng lets a stale
// CRC on the image data pass and names a missing or unknown critical chunk
// only as "non-recoverable state", so these are told here, by name.
ChunkCheck check_chunks(const PictureSource &source) {
  ChunkCheck check;
  bool idat = false, plte = false, palette = false;
  // Starts past the 8-byte signature, which is left to libspng. The 12 are a chunk's length, type
  // and CRC, the least it takes.
  for (uint64_t at = 8; at + 12 <= uint64_t(source.size);) {
    unsigned char head[8 + 10], tail[4];
    if (read_at(source, at, head, 8) < 8) break;
    const uint32_t length = be32(head);
    // Written as a subtraction, which the loop condition keeps from going below zero.
    if (length > uint64_t(source.size) - at - 12) break;  // cut short: libspng says so
    const std::string type(reinterpret_cast<const char *>(head + 4), 4);
    const uint64_t end = at + 8 + length;
    // Bit 0x20 is the lower-case bit of the first letter: 'I' (0x49) makes a chunk critical, 't'
    // (0x74) ancillary.
    const bool critical = (type[0] & 0x20) == 0;
    if (read_at(source, end, tail, 4) < 4) break;
    // A chunk's CRC covers its type and data but not its length. The two parts are computed apart,
    // the data possibly in blocks, and joined with crc32_combine.
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    crc = crc32_combine(crc, crc_of(source, at + 8, length), z_off_t(length));
    if (crc != be32(tail)) {
      if (critical) throw std::runtime_error("PNG chunk " + type + ": CRC mismatch: the file is damaged");
      check.damaged.push_back(type);
    }
    // Byte 9 of IHDR is the colour type, after width, height and bit depth; 3 is a palette
    // picture.
    if (type == "IHDR" && length >= 10 && read_at(source, at + 8, head + 8, 10) == 10) palette = head[8 + 9] == 3;
    if (idat && type != "IDAT" && is_metadata_chunk(type)) check.metadata_after_pixels = true;
    if (type == "IDAT") idat = true;
    if (type == "PLTE") plte = true;
    // Must precede the test below, since IEND is critical too and would be reported as unknown.
    // Bytes after it are ignored.
    if (type == "IEND") break;
    if (critical && type != "IHDR" && type != "PLTE" && type != "IDAT")
      throw std::runtime_error("PNG: unknown critical chunk '" + type + "': this PNG needs a reader that knows it");
    // Past the CRC: IHDR at 8 with 13 bytes of data has `end` at 29, and the next chunk starts at
    // 33.
    at = end + 4;
  }
  if (palette && !plte) throw std::runtime_error("PNG: a palette picture without its palette (no PLTE chunk)");
  if (!idat) throw std::runtime_error("PNG: no image data (no IDAT chunk)");
  return check;
}

// After construction the rows come either from whole_, for an interlaced picture, or straight from
// libspng one at a time, so they are handed out in order and only once.
class PngReader final : public PictureReader {
 public:
  explicit PngReader(const PictureSource &source) {
    const ChunkCheck check = check_chunks(source);
    ctx_.reset(spng_ctx_new(0));
    if (!ctx_) throw std::bad_alloc();
    spng_ctx *ctx = ctx_.get();
    // A damaged critical chunk refuses the file; a damaged ancillary one is skipped.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (source.bytes)
      spng_check(spng_set_png_buffer(ctx, source.bytes->data(), source.bytes->size()), "is unreadable");
    else
      spng_check(spng_set_png_file(ctx, source.file), "is unreadable");
    spng_ihdr ihdr;
    spng_check(spng_get_ihdr(ctx, &ihdr), "header");
    check_geometry(ihdr.width, ihdr.height);
    // Deflate packs at most 1032 bytes into one: a file shorter than that
    // allows is cut short, and is refused before its picture is allocated.
    static const int channels_of[7] = {1, 0, 3, 1, 2, 0, 4};
    // Packed bits rounded up to bytes, plus the row's filter byte: 10 pixels of 1-bit grey take
    // (10 + 7) / 8 + 1 = 3. The modulo keeps the index inside the table.
    const int64_t row_bytes = (int64_t{ihdr.width} * channels_of[ihdr.color_type % 7] * ihdr.bit_depth + 7) / 8 + 1;
    // A 1000x1000 picture of 8-bit RGB has 3001 * 1000 bytes of rows, so a file below 2904 bytes
    // is refused.
    if (row_bytes * ihdr.height > source.size * 1032 + 4096)
      throw std::runtime_error("truncated: too short for a " + std::to_string(ihdr.width) + "x" +
                               std::to_string(ihdr.height) + " picture");
    Image &h = header_;
    h.width = static_cast<int32_t>(ihdr.width);
    h.height = static_cast<int32_t>(ihdr.height);
    h.depth = ihdr.bit_depth == 16 ? 16 : 8;
    spng_trns trns;
    // A tRNS chunk counts as alpha too: SPNG_DECODE_TRNS below applies it to the decoded pixels.
    h.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(ctx, &trns) == 0;
    read_png_metadata(ctx, h.meta);
    for (const std::string &type : check.damaged) warnings_.push_back("PNG chunk " + type + " has a wrong CRC: skipped");
    metadata_follows_ = check.metadata_after_pixels;
    row_samples_ = size_t(h.width) * 4;
    const int fmt = h.depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const size_t sample_bytes = h.depth / 8;
    try {
      if (ihdr.interlace_method != 0) {
        // passes fill rows out of order: the whole picture at once
        whole_.resize(row_samples_ * h.height * sample_bytes);
        spng_check(spng_decode_image(ctx, whole_.data(), whole_.size(), fmt, SPNG_DECODE_TRNS), "data");
      } else {
        // A null buffer with the progressive flag only prepares the decoding; read_rows() then
        // pulls each row.
        spng_check(spng_decode_image(ctx, nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE), "data");
        row8_.resize(h.depth == 16 ? 0 : row_samples_);
      }
    } catch (const std::bad_alloc &) {
      throw out_of_memory(h.width, h.height);
    }
  }

  // libspng hands 16-bit samples over in the host's byte order
  void read_rows(uint16_t *rgba, int32_t rows) override {
    for (int32_t i = 0; i < rows; i++, row_++) {
      uint16_t *out = rgba + size_t(i) * row_samples_;
      if (!whole_.empty()) {
        const unsigned char *in = whole_.data() + size_t(row_) * row_samples_ * (header_.depth / 8);
        if (header_.depth == 16)
          std::memcpy(out, in, row_samples_ * 2);
        else
          std::copy(in, in + row_samples_, out);
        continue;
      }
      // 16-bit rows go straight into the caller's buffer; 8-bit ones pass through row8_ to be
      // widened, their values unscaled.
      const int rc = header_.depth == 16 ? spng_decode_row(ctx_.get(), out, row_samples_ * 2)
                                         : spng_decode_row(ctx_.get(), row8_.data(), row_samples_);
      // libspng reports SPNG_EOI together with the last row, so there it is success; on an earlier
      // row it is an error.
      if (rc != 0 && !(rc == SPNG_EOI && row_ == header_.height - 1)) spng_check(rc, "data");
      if (header_.depth == 8) std::copy(row8_.begin(), row8_.end(), out);
    }
  }

  // Returns a fresh set: what the constructor already put in the header is collected again, with
  // the chunks after the image data added.
  Metadata finish() override {
    spng_decode_chunks(ctx_.get());  // the chunks after the image data
    Metadata meta;
    read_png_metadata(ctx_.get(), meta);
    return meta;
  }

 private:
  Spng ctx_;
  size_t row_samples_ = 0;
  int32_t row_ = 0;
  std::vector<unsigned char> whole_;  // an interlaced picture, decoded at once
  std::vector<uint8_t> row8_;
};

// The result points into `t`, which must stay in place until the encoding is done; only the
// keyword is copied, cut to its fixed-size field.
spng_text chunk_of(PngText &t) {
  spng_text c{};
  std::snprintf(c.keyword, sizeof c.keyword, "%s", t.keyword.c_str());
  c.type = t.type;
  c.length = t.text.size();
  c.text = t.text.data();
  c.compression_flag = t.compressed;
  c.language_tag = t.language.data();
  c.translated_keyword = t.translated.data();
  return c;
}

// libspng checks each chunk as it is set: one that it refuses is named, not written.
class ChunkWriter {
 public:
  ChunkWriter(spng_ctx *ctx, std::vector<std::string> &dropped) : ctx_(ctx), dropped_(dropped) {}
  void keep(int rc, const std::string &name) {
    if (rc != 0) dropped_.push_back(name + " (" + spng_strerror(rc) + ")");
  }
  // spng_set_text replaces the whole list: grow it one chunk at a time.
  void text(std::vector<PngText> &texts) {
    std::vector<spng_text> kept;
    for (PngText &t : texts) {
      kept.push_back(chunk_of(t));
      const int rc = spng_set_text(ctx_, kept.data(), static_cast<uint32_t>(kept.size()));
      if (rc != 0) {
        kept.pop_back();
        keep(rc, "PNG text '" + t.keyword + "'");
        // Sets the texts accepted so far once more, so that one refused chunk does not cost the
        // others.
        if (!kept.empty()) spng_set_text(ctx_, kept.data(), static_cast<uint32_t>(kept.size()));
      }
    }
  }

 private:
  spng_ctx *ctx_;
  std::vector<std::string> &dropped_;
};

// The texts and profiles must outlive the encoding: libspng keeps pointers to them.
struct PngMetadataBuffers {
  std::vector<PngText> texts;
  std::string exif, icc;
};

void write_png_metadata(spng_ctx *ctx, const Metadata &m, PngMetadataBuffers &b, std::vector<std::string> &dropped) {
  ChunkWriter w(ctx, dropped);
  b.texts = m.text;
  if (!m.xmp.empty()) b.texts.push_back({SPNG_ITXT, xmp_keyword, m.xmp, "", "", false});
  if (!m.photoshop.empty())
    b.texts.push_back({SPNG_ZTXT, std::string(raw_profile) + "8bim", encode_raw_profile("8bim", m.photoshop), "", "", false});
  for (const std::string &c : m.comments) b.texts.push_back({SPNG_ITXT, "Comment", c, "", "", false});
  // Only once the list is complete: chunk_of() points into its strings, and a later push_back
  // could move them and leave libspng with stale pointers.
  w.text(b.texts);
  if (!m.exif.empty()) {
    b.exif = m.exif;
    spng_exif e{b.exif.size(), b.exif.data()};
    w.keep(spng_set_exif(ctx, &e), "EXIF");
  }
  // An embedded profile takes precedence: sRGB is written only where there is no ICC profile.
  if (!m.icc.empty()) {
    b.icc = m.icc;
    spng_iccp iccp{};
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", m.icc_name.empty() ? "ICC profile" : m.icc_name.c_str());
    iccp.profile_len = b.icc.size();
    iccp.profile = b.icc.data();
    w.keep(spng_set_iccp(ctx, &iccp), "ICC profile");
  } else if (m.srgb) {
    w.keep(spng_set_srgb(ctx, *m.srgb), "sRGB");
  }
  if (m.density) {
    const Density &d = *m.density;
    // 300 per inch gives 300 / 0.0254 = 11811.02, stored as 11811 per metre; 118 per cm gives
    // 11800. A bare aspect ratio keeps its numbers and gets unit 0.
    const double to_metre = d.unit == Density::per_inch ? 1 / 0.0254 : d.unit == Density::per_cm ? 100 : 1;
    spng_phys phys{static_cast<uint32_t>(std::lround(d.x * to_metre)), static_cast<uint32_t>(std::lround(d.y * to_metre)),
                   static_cast<uint8_t>(d.unit == Density::aspect ? 0 : 1)};
    w.keep(spng_set_phys(ctx, &phys), "pHYs");
  }
  if (m.gamma) w.keep(spng_set_gama_int(ctx, *m.gamma), "gAMA");
  if (m.chrm) {
    const auto &c = *m.chrm;
    spng_chrm_int chrm{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
    w.keep(spng_set_chrm_int(ctx, &chrm), "cHRM");
  }
  if (m.time) {
    const auto &t = *m.time;
    spng_time time{t[0], uint8_t(t[1]), uint8_t(t[2]), uint8_t(t[3]), uint8_t(t[4]), uint8_t(t[5])};
    w.keep(spng_set_time(ctx, &time), "tIME");
  }
}

class PngWriter final : public PictureWriter {
 public:
  // Everything ahead of the image data reaches the sink during construction, so a failing output
  // can throw here already. The order is fixed: header, metadata, leading chunks, then the
  // deflater, whose output has to follow them in the same sink.
  PngWriter(const Image &header, ByteSink sink, std::vector<std::string> &dropped, int threads)
      : sink_(std::move(sink)), width_(header.width), height_(header.height), depth_(header.depth),
        channels_(header.has_alpha ? 4 : 3) {
    ctx_.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx_) throw std::bad_alloc();
    spng_ctx *ctx = ctx_.get();
    // `this` is registered with libspng, so the object must not move; png_writer() creates it on
    // the heap.
    spng_check(spng_set_png_stream(ctx, write_to_sink, this), "output");
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width_);
    ihdr.height = static_cast<uint32_t>(height_);
    ihdr.bit_depth = static_cast<uint8_t>(depth_);
    // Grey and palette sources are written as truecolour too: the rows handed in are RGBA whatever
    // the source was.
    ihdr.color_type = header.has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_check(spng_set_ihdr(ctx, &ihdr), "header");
    write_png_metadata(ctx, header.meta, buffers_, dropped);
    // The signature and every chunk before the image data; the image data
    // itself is deflated on several threads (png_deflate.h).
    check(spng_encode_chunks(ctx));
    data_ = std::make_unique<PngImageData>(size_t(width_) * channels_ * (depth_ / 8), height_, png_deflate_level,
                                           threads, [this](const unsigned char *b, size_t n) { sink_(b, n); });
  }

  // 16-bit samples are stored big-endian
  void write_rows(const uint16_t *rgba, int32_t rows) override {
    for (int32_t i = 0; i < rows; i++, row_count_++) {
      if (row_count_ == height_) throw std::runtime_error("PNG encoding: more rows than the picture has");
      const uint16_t *in = rgba + size_t(i) * width_ * 4;
      uint8_t *out = data_->row();
      if (depth_ == 16) {
        for (int32_t x = 0; x < width_; x++)
          for (int c = 0; c < channels_; c++) {
            *out++ = uint8_t(in[4 * x + c] >> 8);
            *out++ = uint8_t(in[4 * x + c]);
          }
      } else if (channels_ == 3) {
        // Steps over the fourth sample, as a picture without alpha stores three.
        for (int32_t x = 0; x < width_; x++)
          for (int c = 0; c < 3; c++) *out++ = uint8_t(in[4 * x + c]);
      } else {
        for (int32_t x = 0; x < 4 * width_; x++) out[x] = uint8_t(in[x]);
      }
      data_->add_row();
    }
  }

  void finish() override {
    // Checked before data_->finish(), so that a short picture is an error rather than a stream
    // closed as if complete.
    if (row_count_ != height_) throw std::runtime_error("PNG encoding: the picture ended early");
    data_->finish();
  }

 private:
  // An exception must not pass through libspng's C frames. It is stored in error_, libspng is told
  // of an I/O error, and check() rethrows the stored one.
  static int write_to_sink(spng_ctx *, void *user, void *bytes, size_t size) {
    auto *w = static_cast<PngWriter *>(user);
    try {
      w->sink_(static_cast<const unsigned char *>(bytes), size);
    } catch (...) {
      w->error_ = std::current_exception();
      return SPNG_IO_ERROR;
    }
    return 0;
  }
  // The output's own error, where it was one, else libspng's.
  void check(int rc) {
    if (rc == 0) return;
    if (error_) std::rethrow_exception(error_);
    spng_check(rc, "encoding");
  }

  ByteSink sink_;
  int32_t width_, height_;
  int depth_, channels_;
  Spng ctx_;
  PngMetadataBuffers buffers_;
  std::unique_ptr<PngImageData> data_;
  int32_t row_count_ = 0;
  std::exception_ptr error_;
};

}  // namespace

std::unique_ptr<PictureReader> open_png(const PictureSource &source) { return std::make_unique<PngReader>(source); }

std::unique_ptr<PictureWriter> png_writer(const Image &header, ByteSink sink, std::vector<std::string> &dropped,
                                          int threads) {
  return std::make_unique<PngWriter>(header, std::move(sink), dropped, threads);
}

}  // namespace morvane
