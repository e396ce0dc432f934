#include "formats/pictures/png.h"

#include <spng.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "host/plugin/geometry.h"
#include "formats/pictures/png_deflate.h"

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
  size_t at = text.find('\n', 1);
  if (text.empty() || text[0] != '\n' || at == std::string::npos) return false;
  char *end = nullptr;
  const unsigned long length = std::strtoul(text.c_str() + at + 1, &end, 10);
  if (end == text.c_str() + at + 1 || length > text.size() / 2) return false;
  bytes.clear();
  bytes.reserve(length);
  int high = -1;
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
  std::string text = "\n" + name + "\n" + std::string(8 - std::min<size_t>(8, std::to_string(bytes.size()).size()), ' ') +
                     std::to_string(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 36 == 0) text += '\n';
    text += hex[static_cast<unsigned char>(bytes[i]) >> 4];
    text += hex[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return text + "\n";
}

std::string strip_exif_header(std::string exif) {
  if (exif.rfind(std::string("Exif\0\0", 6), 0) == 0) exif.erase(0, 6);
  return exif;
}

// A text chunk that is really a profile or XMP goes into its own field, so
// that each output format can write it in its own way.
void take_text(const spng_text &t, Metadata &m) {
  const std::string keyword = t.keyword, text(t.text, t.length);
  std::string bytes;
  if (keyword == xmp_keyword && m.xmp.empty()) {
    m.xmp = text;
  } else if (keyword.rfind(raw_profile, 0) == 0 && decode_raw_profile(text, bytes)) {
    const std::string kind = keyword.substr(sizeof raw_profile - 1);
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
  } else if (strcasecmp(keyword.c_str(), "Comment") == 0) {  // ImageMagick writes it in lower case
    m.comments.push_back(text);
  } else {
    m.text.push_back({t.type, keyword, text, t.language_tag ? t.language_tag : "",
                      t.translated_keyword ? t.translated_keyword : "", t.compression_flag != 0});
  }
}

// bKGD as RGB samples of the depth the picture is read at: 16 bits for a
// 16-bit PNG, else 8.
std::optional<std::array<uint16_t, 3>> background_of(spng_ctx *ctx) {
  spng_ihdr ihdr;
  spng_bkgd b;
  if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_get_bkgd(ctx, &b) != 0) return std::nullopt;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
      const int max = (1 << ihdr.bit_depth) - 1;
      const auto g = uint16_t(ihdr.bit_depth >= 8 ? b.gray : b.gray * 255 / max);
      return std::array<uint16_t, 3>{g, g, g};
    }
    case SPNG_COLOR_TYPE_INDEXED: {
      spng_plte plte;
      if (spng_get_plte(ctx, &plte) != 0 || b.plte_index >= plte.n_entries) return std::nullopt;
      const spng_plte_entry &e = plte.entries[b.plte_index];
      return std::array<uint16_t, 3>{e.red, e.green, e.blue};
    }
    default: return std::array<uint16_t, 3>{b.red, b.green, b.blue};
  }
}

void read_png_metadata(spng_ctx *ctx, Metadata &m) {
  uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0) {
    std::vector<spng_text> texts(n);
    if (spng_get_text(ctx, texts.data(), &n) == 0)
      for (uint32_t i = 0; i < n; i++) take_text(texts[i], m);
  }
  spng_exif exif;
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
  m.background = background_of(ctx);
  spng_offs offs;
  if (spng_get_offs(ctx, &offs) == 0) m.offset = {offs.x, offs.y, offs.unit_specifier};
}

uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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

// What a picture's metadata may cost, whatever its chunks claim (deflate
// packs 1032 bytes into one): a chunk that would take what is kept, inflated,
// past metadata_limit is skipped with a warning. 16 MB keeps every ICC
// profile a JPEG can carry; each kept byte is held a few times over (by
// libspng, the reader, the writer), as the pixels' strips are.
constexpr uint64_t metadata_limit = 16 << 20;
// libspng gives up on a file with more text and sPLT chunks than this.
constexpr int counted_chunk_limit = 1000;

struct Range {
  uint64_t begin, end;
};

struct ChunkCheck {
  std::vector<std::string> damaged;  // ancillary chunks with a wrong CRC, which libspng skips
  std::vector<std::string> ancillary;  // the types of the others, each once
  std::vector<std::string> warnings;  // chunks skipped past the limits
  std::vector<Range> skipped;         // the bytes of those chunks, which libspng never sees
  std::vector<PngChunk> copied;       // unknown chunks safe to copy, as they are
  bool metadata_after_pixels = false;
};

// The ancillary chunks libspng reads for the output: tRNS becomes the alpha
// channel, bKGD and tIME are changed, the others are kept.
bool read_by_libspng(const std::string &type) {
  static const char *const kept[] = {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "sRGB", "gAMA",
                                     "cHRM", "pHYs", "oFFs", "bKGD", "tIME", "tRNS"};
  return std::find(std::begin(kept), std::end(kept), type) != std::end(kept);
}

// An unknown chunk that PNG's rules let an editor copy (the fifth bit of its
// type's last letter says so): copied as its bytes, which the chunk walk
// takes itself, since libspng 0.7 keeps only the first unknown chunk's.
bool copied_as_bytes(const std::string &type) {
  return (type[0] & 0x20) && (type[3] & 0x20) && !read_by_libspng(type);
}

// Why an ancillary chunk of the input comes out in no output; null for
// those kept.
const char *why_not_kept(const std::string &type) {
  if (read_by_libspng(type)) return nullptr;
  if (type == "sBIT") return "the significant bits of the untinted samples";
  if (type == "hIST") return "a histogram of the palette, and the output has none";
  if (type == "sPLT") return "a suggested palette of the untinted colours";
  if (type == "acTL" || type == "fcTL" || type == "fdAT") return "animation: only the still picture is tinted";
  if (copied_as_bytes(type)) return nullptr;
  return "unknown, and not safe to copy once the pixels change";
}

// Chunks the output keeps whose place may be after the image data: when one
// is there, the picture is held whole, since the output's come first.
bool is_metadata_chunk(const std::string &type) {
  if (type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME" || type == "eXIf") return true;
  const bool ancillary = type[0] & 0x20, safe_to_copy = type[3] & 0x20;
  return ancillary && safe_to_copy && type != "IEND" && why_not_kept(type) == nullptr;
}

// How many bytes deflated data inflates to, counted up to one past `most`
// through a small buffer and never held.
uint64_t inflated_size(const PictureSource &source, uint64_t offset, uint64_t length, uint64_t most) {
  struct Inflater {
    z_stream z{};
    Inflater() {
      if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
  } inflater;
  z_stream &z = inflater.z;
  unsigned char in[1 << 14], out[1 << 16];
  uint64_t read = 0, total = 0;
  while (total <= most) {
    if (z.avail_in == 0) {
      const size_t n = read_at(source, offset + read, in, size_t(std::min<uint64_t>(sizeof in, length - read)));
      if (n == 0) break;
      read += n;
      z.next_in = in;
      z.avail_in = uInt(n);
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    total += sizeof out - z.avail_out;
    if (rc != Z_OK) break;  // the end, or damage that libspng reports in its turn
  }
  return total;
}

// The chunks libspng keeps in memory are held to the limits: their sizes
// (inflated, where they are compressed) and their number.
class ChunkBudget {
 public:
  // Whether the chunk at `at` is kept; a skipped one is counted for the warnings.
  bool keep(const PictureSource &source, uint64_t at, uint32_t length, const std::string &type) {
    const bool text = type == "tEXt" || type == "zTXt" || type == "iTXt";
    const bool keyed = text || type == "iCCP" || type == "sPLT";
    if (!keyed && type != "eXIf" && !copied_as_bytes(type)) return true;  // held by nobody, or small
    if ((text || type == "sPLT") && ++counted_ > counted_chunk_limit) return false;
    unsigned char head[4096];  // the keyword and, for iTXt, the language and translated keyword
    const size_t n = read_at(source, at + 8, head, std::min<size_t>(sizeof head, length));
    const size_t keyword = keyed ? std::find(head, head + n, 0) - head : 0;
    const std::string name = type + (keyword ? " '" + std::string(head, head + std::min<size_t>(keyword, 79)) + "'" : "");
    const uint64_t room = metadata_limit - kept_;
    uint64_t size = length;
    if (const uint64_t data = compressed_data(type, head, n, keyword); data && data <= length)
      size = std::max<uint64_t>(size, inflated_size(source, at + 8 + data, length - data, room));
    if (size > room) {
      (size > metadata_limit ? too_large_ : past_total_).push_back(name);
      return false;
    }
    kept_ += size;
    return true;
  }

  void warn(std::vector<std::string> &warnings) const {
    say(warnings, too_large_, "holds more than 16 MB", "hold more than 16 MB each");
    say(warnings, past_total_, "would take the metadata kept past 16 MB", "would take the metadata kept past 16 MB");
    if (counted_ > counted_chunk_limit)
      warnings.push_back("PNG: " + std::to_string(counted_) + " text and palette chunks, of which the first " +
                         std::to_string(counted_chunk_limit) + " are kept: the other " +
                         std::to_string(counted_ - counted_chunk_limit) + " skipped");
  }

 private:
  // Where a compressed chunk's deflated data starts (after its keyword, NUL
  // and method; iTXt's after its flag, method, language and translated
  // keyword), or 0 where it holds none or its head is not in `head`, whose
  // chunk libspng then holds to its own limits (set below).
  static uint64_t compressed_data(const std::string &type, const unsigned char *head, size_t n, size_t keyword) {
    if (type == "zTXt" || type == "iCCP") return keyword + 2;
    if (type != "iTXt" || keyword + 3 >= n || head[keyword + 1] != 1) return 0;
    const unsigned char *language_end = std::find(head + keyword + 3, head + n, 0);
    const unsigned char *translated_end = std::find(language_end + (language_end < head + n), head + n, 0);
    return translated_end < head + n ? uint64_t(translated_end + 1 - head) : 0;
  }
  static void say(std::vector<std::string> &warnings, const std::vector<std::string> &names, const char *one,
                  const char *several) {
    if (names.empty()) return;
    std::string list = names[0];
    for (size_t i = 1; i < std::min<size_t>(names.size(), 3); i++) list += ", " + names[i];
    if (names.size() > 3) list += " and " + std::to_string(names.size() - 3) + " more";
    warnings.push_back(names.size() == 1 ? "PNG chunk " + list + " " + one + ": skipped"
                                         : "PNG chunks " + list + " " + several + ": skipped");
  }

  int counted_ = 0;
  uint64_t kept_ = 0;
  std::vector<std::string> too_large_, past_total_;
};

// The chunks' framing, walked before libspng decodes: libspng lets a stale
// CRC on the image data pass and names a missing or unknown critical chunk
// only as "non-recoverable state", so these are told here, by name.
ChunkCheck check_chunks(const PictureSource &source) {
  ChunkCheck check;
  ChunkBudget budget;
  bool idat = false, plte = false, palette = false;
  for (uint64_t at = 8; at + 12 <= uint64_t(source.size);) {
    unsigned char head[8 + 10], tail[4];
    if (read_at(source, at, head, 8) < 8) break;
    const uint32_t length = be32(head);
    if (length > uint64_t(source.size) - at - 12) break;  // cut short: libspng says so
    const std::string type(reinterpret_cast<const char *>(head + 4), 4);
    const uint64_t end = at + 8 + length;
    const bool critical = (type[0] & 0x20) == 0;
    if (read_at(source, end, tail, 4) < 4) break;
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    crc = crc32_combine(crc, crc_of(source, at + 8, length), z_off_t(length));
    bool kept = true;
    if (crc != be32(tail)) {
      if (critical) throw std::runtime_error("PNG chunk " + type + ": CRC mismatch: the file is damaged");
      check.damaged.push_back(type);
      kept = false;
    } else if (!critical) {
      kept = budget.keep(source, at, length, type);
      if (std::find(check.ancillary.begin(), check.ancillary.end(), type) == check.ancillary.end())
        check.ancillary.push_back(type);
    }
    if (kept && copied_as_bytes(type)) {
      std::string data(length, '\0');
      if (read_at(source, at + 8, data.data(), length) < length) break;
      check.copied.push_back({{type[0], type[1], type[2], type[3]}, std::move(data),
                              idat ? SPNG_AFTER_IDAT : plte ? SPNG_AFTER_PLTE : SPNG_AFTER_IHDR});
    }
    if (!kept || copied_as_bytes(type)) check.skipped.push_back({at, end + 4});  // libspng need not see it
    if (type == "IHDR" && length >= 10 && read_at(source, at + 8, head + 8, 10) == 10) palette = head[8 + 9] == 3;
    if (kept && idat && type != "IDAT" && is_metadata_chunk(type)) check.metadata_after_pixels = true;
    if (type == "IDAT") idat = true;
    if (type == "PLTE") plte = true;
    if (type == "IEND") break;
    if (critical && type != "IHDR" && type != "PLTE" && type != "IDAT")
      throw std::runtime_error("PNG: unknown critical chunk '" + type + "': this PNG needs a reader that knows it");
    at = end + 4;
  }
  if (palette && !plte) throw std::runtime_error("PNG: a palette picture without its palette (no PLTE chunk)");
  if (!idat) throw std::runtime_error("PNG: no image data (no IDAT chunk)");
  budget.warn(check.warnings);
  return check;
}

// The file as libspng reads it: the source without the skipped chunks.
class FilteredStream {
 public:
  FilteredStream(const PictureSource &source, std::vector<Range> skipped) : source_(source), skipped_(std::move(skipped)) {}

  static int read(spng_ctx *, void *user, void *to, size_t length) {
    auto *s = static_cast<FilteredStream *>(user);
    auto *out = static_cast<unsigned char *>(to);
    try {
      while (length > 0) {
        if (s->next_ < s->skipped_.size() && s->at_ >= s->skipped_[s->next_].begin) {
          s->at_ = std::max(s->at_, s->skipped_[s->next_++].end);
          continue;
        }
        const uint64_t until = s->next_ < s->skipped_.size() ? s->skipped_[s->next_].begin : UINT64_MAX;
        const size_t n = read_at(s->source_, s->at_, out, size_t(std::min<uint64_t>(length, until - s->at_)));
        if (n == 0) return SPNG_IO_EOF;
        s->at_ += n;
        out += n;
        length -= n;
      }
    } catch (const std::exception &) {
      return SPNG_IO_ERROR;
    }
    return 0;
  }

 private:
  PictureSource source_;  // a copy: the caller's may be a temporary
  std::vector<Range> skipped_;  // in the file's order
  size_t next_ = 0;             // the next of them ahead
  uint64_t at_ = 0;             // in the file
};

class PngReader final : public PictureReader {
 public:
  explicit PngReader(const PictureSource &source) {
    ChunkCheck check = check_chunks(source);
    // The walk has checked the CRC of every chunk, over every byte of the
    // image data: a damaged critical chunk refused the file, a damaged
    // ancillary one is skipped. libspng need not check them again, nor the
    // Adler-32 of the inflated data, a sixth of the decoding of a picture
    // with few colours (as libpng's PNG_IGNORE_ADLER32 offers for the same
    // reason); the stream's inflating still fails on data it cannot take.
    ctx_.reset(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx_) throw std::bad_alloc();
    spng_ctx *ctx = ctx_.get();
    spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_DISCARD);
    // libspng's own limits stand behind ours, with room for its buffers,
    // which grow by doubling: what passed ours never meets them.
    spng_set_chunk_limits(ctx, 2 * metadata_limit + (1 << 20), 4 * metadata_limit);
    stream_ = std::make_unique<FilteredStream>(source, std::move(check.skipped));
    spng_check(spng_set_png_stream(ctx, FilteredStream::read, stream_.get()), "is unreadable");
    spng_ihdr ihdr;
    spng_check(spng_get_ihdr(ctx, &ihdr), "header");
    check_geometry(ihdr.width, ihdr.height);
    check_claimed_size(ihdr.width, ihdr.height, source.max_pixels);
    // Deflate packs at most 1032 bytes into one: a file shorter than that
    // allows is cut short, and is refused before its picture is allocated.
    static const int channels_of[7] = {1, 0, 3, 1, 2, 0, 4};
    const int64_t row_bytes = (int64_t{ihdr.width} * channels_of[ihdr.color_type % 7] * ihdr.bit_depth + 7) / 8 + 1;
    if (row_bytes * ihdr.height > source.size * 1032 + 4096)
      throw std::runtime_error("truncated: too short for a " + std::to_string(ihdr.width) + "x" +
                               std::to_string(ihdr.height) + " picture");
    Image &h = header_;
    h.width = static_cast<int32_t>(ihdr.width);
    h.height = static_cast<int32_t>(ihdr.height);
    h.depth = ihdr.bit_depth == 16 ? 16 : 8;
    h.lossless = true;
    spng_trns trns;
    h.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(ctx, &trns) == 0;
    read_png_metadata(ctx, h.meta);
    copied_ = std::move(check.copied);
    h.meta.chunks = copied_;
    for (const std::string &type : check.ancillary)
      if (const char *why = why_not_kept(type)) not_kept_.push_back(type + " (" + why + ")");
    h.meta.not_kept = not_kept_;
    for (const std::string &type : check.damaged) warnings_.push_back("PNG chunk " + type + " has a wrong CRC: skipped");
    warnings_.insert(warnings_.end(), check.warnings.begin(), check.warnings.end());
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
      const int rc = header_.depth == 16 ? spng_decode_row(ctx_.get(), out, row_samples_ * 2)
                                         : spng_decode_row(ctx_.get(), row8_.data(), row_samples_);
      if (rc != 0 && !(rc == SPNG_EOI && row_ == header_.height - 1)) spng_check(rc, "data");
      if (header_.depth == 8) std::copy(row8_.begin(), row8_.end(), out);
    }
  }

  Metadata finish() override {
    spng_decode_chunks(ctx_.get());  // the chunks after the image data
    Metadata meta;
    read_png_metadata(ctx_.get(), meta);
    meta.chunks = copied_;
    meta.not_kept = not_kept_;
    return meta;
  }

 private:
  std::unique_ptr<FilteredStream> stream_;  // before ctx_, which reads from it until freed
  Spng ctx_;
  std::vector<std::string> not_kept_;
  std::vector<PngChunk> copied_;  // from the chunk walk
  size_t row_samples_ = 0;
  int32_t row_ = 0;
  std::vector<unsigned char> whole_;  // an interlaced picture, decoded at once
  std::vector<uint8_t> row8_;
};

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
  std::vector<PngChunk> chunks;
  std::vector<spng_unknown_chunk> unknown;
};

// The chunks that go before the image data; those after it are written
// with the image data (png_deflate.h), which libspng does not write.
void write_unknown_chunks(spng_ctx *ctx, const Metadata &m, PngMetadataBuffers &b, ChunkWriter &w) {
  for (const PngChunk &c : m.chunks)
    if (c.location != SPNG_AFTER_IDAT) b.chunks.push_back(c);
  if (b.chunks.empty()) return;
  for (PngChunk &c : b.chunks) {
    spng_unknown_chunk u{};
    std::memcpy(u.type, c.type.data(), 4);
    u.length = c.data.size();
    u.data = c.data.data();
    u.location = static_cast<spng_location>(c.location);
    b.unknown.push_back(u);
  }
  w.keep(spng_set_unknown_chunks(ctx, b.unknown.data(), uint32_t(b.unknown.size())), "unknown chunks");
}

void write_png_metadata(spng_ctx *ctx, const Metadata &m, PngMetadataBuffers &b, std::vector<std::string> &dropped) {
  ChunkWriter w(ctx, dropped);
  b.texts = m.text;
  if (!m.xmp.empty()) b.texts.push_back({SPNG_ITXT, xmp_keyword, m.xmp, "", "", false});
  if (!m.photoshop.empty())
    b.texts.push_back({SPNG_ZTXT, std::string(raw_profile) + "8bim", encode_raw_profile("8bim", m.photoshop), "", "", false});
  for (const std::string &c : m.comments) b.texts.push_back({SPNG_ITXT, "Comment", c, "", "", false});
  w.text(b.texts);
  if (!m.exif.empty()) {
    b.exif = m.exif;
    spng_exif e{b.exif.size(), b.exif.data()};
    w.keep(spng_set_exif(ctx, &e), "EXIF");
  }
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
  if (m.background) {
    spng_bkgd bkgd{};  // the output is RGB or RGBA: its red, green and blue
    bkgd.red = (*m.background)[0], bkgd.green = (*m.background)[1], bkgd.blue = (*m.background)[2];
    w.keep(spng_set_bkgd(ctx, &bkgd), "bKGD");
  }
  if (m.offset) {
    spng_offs offs{(*m.offset)[0], (*m.offset)[1], uint8_t((*m.offset)[2])};
    w.keep(spng_set_offs(ctx, &offs), "oFFs");
  }
  write_unknown_chunks(ctx, m, b, w);
  name_not_held(m, holds_exif | holds_icc | holds_xmp | holds_iptc | holds_comments | holds_density | holds_png, dropped);
}

class PngWriter final : public PictureWriter {
 public:
  PngWriter(const Image &header, ByteSink sink, std::vector<std::string> &dropped, int threads)
      : sink_(std::move(sink)), width_(header.width), height_(header.height), depth_(header.depth),
        channels_(header.has_alpha ? 4 : 3) {
    ctx_.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx_) throw std::bad_alloc();
    spng_ctx *ctx = ctx_.get();
    spng_check(spng_set_png_stream(ctx, write_to_sink, this), "output");
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width_);
    ihdr.height = static_cast<uint32_t>(height_);
    ihdr.bit_depth = static_cast<uint8_t>(depth_);
    ihdr.color_type = header.has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_check(spng_set_ihdr(ctx, &ihdr), "header");
    write_png_metadata(ctx, header.meta, buffers_, dropped);
    // The signature and every chunk before the image data; the image data
    // itself is deflated on several threads (png_deflate.h).
    check(spng_encode_chunks(ctx));
    for (const PngChunk &c : header.meta.chunks)
      if (c.location == SPNG_AFTER_IDAT) after_image_data_.push_back(c);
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
        for (int32_t x = 0; x < width_; x++)
          for (int c = 0; c < 3; c++) *out++ = uint8_t(in[4 * x + c]);
      } else {
        for (int32_t x = 0; x < 4 * width_; x++) out[x] = uint8_t(in[x]);
      }
      data_->add_row();
    }
  }

  void finish() override {
    if (row_count_ != height_) throw std::runtime_error("PNG encoding: the picture ended early");
    data_->finish(after_image_data_);
  }

 private:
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
  std::vector<PngChunk> after_image_data_;  // the input's safe-to-copy chunks after its image data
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
