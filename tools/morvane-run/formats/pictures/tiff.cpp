/*
 * Reads TIFF pages as rows of RGBA samples in 16-bit slots, and writes such rows back as RGB or
 * RGBA pages, both through libtiff. Opening a file walks its whole chain of pages first; each
 * page's layout is then checked before its row buffers are made, and rows are fetched by scanline,
 * strip or row of tiles and converted. The writer sets a page's tags and buffers before it takes
 * rows, and needs all of that page's rows before the next page or the end. libtiff reaches its
 * input and output through callbacks that turn C++ exceptions into its own failure value, while
 * its messages are kept per handle and become the text of the errors thrown here.
 */
#include "formats/pictures/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "formats/pictures/cmyk.h"
#include "formats/pictures/png_deflate.h"
#include "formats/pictures/tiff_tags.h"
#include "host/plugin/geometry.h"

namespace morvane {
namespace {

// The largest buffer libtiff may allocate at once for a file of ours: a
// strip or tile, or a tag's values.
constexpr tmsize_t tiff_alloc_limit = tmsize_t{1} << 30;

// libtiff's messages, per handle: the first error is the reason an error is
// thrown with, warnings reach the user.
struct Messages {
  std::string error;
  // At most eight are kept, so a file that sets off thousands of them cannot fill memory or the
  // user's screen.
  std::vector<std::string> warnings;

  // Called from inside libtiff, so it records and does not throw; the caller sees the failed
  // return value and calls fail(). Returning 1 tells libtiff the message is dealt with, which
  // keeps its process-wide handler from printing it as well.
  static int on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
    auto *m = static_cast<Messages *>(user);
    // Later errors tend to follow from the first, so they do not replace it. The text stays until
    // it is cleared, and fail() would quote it for a later failure too.
    if (m->error.empty()) m->error = format(module, fmt, ap);
    return 1;
  }
  static int on_warning(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
    auto *m = static_cast<Messages *>(user);
    if (m->warnings.size() < 8) m->warnings.push_back(format(module, fmt, ap));
    return 1;
  }
  // Text past 1023 characters is cut by vsnprintf, which still ends it with a zero.
  static std::string format(const char *module, const char *fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  [[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("TIFF: " + what + (error.empty() ? "" : ": " + error));
  }
};

// Needed just while a file is being opened, since libtiff copies the settings into the handle. The
// handle goes on using the address of `m`, though, so the Messages must outlive the TIFF and must
// not move.
struct OpenOptions {
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  explicit OpenOptions(Messages &m) {
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tiff_alloc_limit);
    TIFFOpenOptionsSetErrorHandlerExtR(options, Messages::on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Messages::on_warning, &m);
  }
  ~OpenOptions() { TIFFOpenOptionsFree(options); }
};

struct Closer {
  // On a file being written TIFFClose also flushes what is pending, so letting go of a Tiff can
  // still call the write and seek callbacks and report errors.
  void operator()(TIFF *t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, Closer>;

// libtiff reads a source through this, at positions of its own.
struct Client {
  PictureSource source;
  uint64_t at = 0;

  static Client &of(thandle_t h) { return *static_cast<Client *>(h); }
  // Gives the bytes read and moves `at` by that many, so a short read leaves the position right.
  // An exception must not unwind through libtiff's C frames, so it becomes -1.
  static tmsize_t read(thandle_t h, void *buf, tmsize_t size) {
    Client &c = of(h);
    try {
      const size_t n = read_at(c.source, c.at, buf, size_t(size));
      c.at += n;
      return tmsize_t(n);
    } catch (const std::exception &) {
      return -1;
    }
  }
  static tmsize_t write(thandle_t, void *, tmsize_t) { return -1; }
  // toff_t is unsigned, so a negative offset arrives as a huge number and the addition wraps round
  // to the right place: 100 plus the offset for -20 gives 80. A position past the end is accepted
  // here.
  static toff_t seek(thandle_t h, toff_t offset, int whence) {
    Client &c = of(h);
    c.at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? c.at + offset : uint64_t(c.source.size) + offset;
    return c.at;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return toff_t(of(h).source.size); }
  // A source in memory is handed over as it is.
  static int map(thandle_t h, void **base, toff_t *size) {
    const Client &c = of(h);
    // With 0 libtiff falls back to read() and seek(). A mapped source is used in place without a
    // copy, so its bytes must stay alive until the handle is closed.
    if (!c.source.bytes) return 0;
    *base = const_cast<char *>(c.source.bytes->data());
    *size = c.source.bytes->size();
    return 1;
  }
  static void unmap(thandle_t, void *, toff_t) {}
};

// TIFFGetField is variadic and writes through the pointer unchecked, so T must be exactly the type
// libtiff uses for the tag: uint32_t for the width, uint16_t for the predictor. A wrong width
// would overwrite the stack or leave half the value unset.
template <typename T>
T field(TIFF *tif, uint32_t tag, T otherwise) {
  T v{};
  return TIFFGetField(tif, tag, &v) ? v : otherwise;
}

// The same rule for T holds here. A tag that is absent and has no default in libtiff gives zero.
template <typename T>
T defaulted(TIFF *tif, uint32_t tag) {
  T v{};
  TIFFGetFieldDefaulted(tif, tag, &v);
  return v;
}

// For tags libtiff returns as a 32-bit count and a pointer. The bytes are copied because libtiff
// owns them and frees them when another directory is read.
std::string bytes_field(TIFF *tif, uint32_t tag) {
  uint32_t n = 0;
  const char *data = nullptr;
  if (!TIFFGetField(tif, tag, &n, &data) || !data) return {};
  return std::string(data, n);
}

const char *photometric_name(uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB: return "Lab";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    case PHOTOMETRIC_MASK: return "a transparency mask";
    default: return "an unknown photometric interpretation";
  }
}

// A page's samples as libtiff hands them over, and how they become RGBA.
struct Samples {
  // These start values are TIFF's own meaning of a grey picture; start_page() resets them for each
  // page, so no palette or converter carries over.
  uint16_t bits = 8, per_pixel = 1, photometric = PHOTOMETRIC_MINISBLACK;
  int colours = 1;        // 1 grey or palette, 3 RGB, 4 CMYK
  bool alpha = false;     // the sample after the colours
  bool associated = false;
  bool separate = false;  // a plane a sample
  std::vector<uint16_t> map[3];  // a palette's
  std::unique_ptr<CmykToRgb> cmyk;

  // Sample `s` of pixel `x` of a row: contiguous, or in the planes' rows.
  uint32_t at(const unsigned char *const *rows, int32_t x, int s) const {
    // With separate planes `s` picks the row and the pixel is the index; otherwise the samples lie
    // interleaved. In an RGBA row, sample 3 of pixel 10 is at 10 * 4 + 3 = 43.
    const unsigned char *row = separate ? rows[s] : rows[0];
    const size_t i = separate ? size_t(x) : size_t(x) * per_pixel + s;
    switch (bits) {
      case 8: return row[i];
      case 16: {
        uint16_t v;
        // libtiff has already brought 16-bit samples into the machine's byte order; the copy
        // avoids an unaligned read.
        std::memcpy(&v, row + 2 * i, 2);
        return v;
      }
      default: {
        // Samples under 8 bits are packed from the high bit down. For 2 bits and index 5, the bit
        // offset is 10: byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
        const size_t bit = i * bits;
        return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      }
    }
  }
};

// Each page is made current in libtiff by its number, so a caller may go to the next page without
// reading all the rows of this one. Rows within a page are handed out in order, counted by row_.
class TiffReader final : public PictureReader {
 public:
  explicit TiffReader(const PictureSource &source) {
    client_.source = source;
    // Lives to the end of the constructor, which is long enough: only the open call below uses it.
    const OpenOptions options(messages_);
    // "M" lets libtiff map the file, which map() answers with the bytes in memory; "m" turns
    // mapping off for sources that have to be read.
    tif_.reset(TIFFClientOpenExt("TIFF", source.bytes ? "rM" : "rm", &client_, Client::read, Client::write, Client::seek,
                                 Client::close, Client::size, Client::map, Client::unmap, options.options));
    if (!tif_) messages_.fail("cannot be read");
    // Every page, to the end of the chain: a loop or a damaged IFD is an error.
    pages_ = 1;
    while (TIFFReadDirectory(tif_.get())) pages_++;
    // libtiff stops at an IFD that points back into the chain with a warning
    for (const std::string &w : messages_.warnings)
      if (w.find("IFD looping") != std::string::npos) messages_.error = w;
    // pages_ counts the pages that could be read, so the one at fault is the next: after three
    // good pages the message names page 4. An error while reading any page refuses the file here,
    // before the first row is given out.
    if (!messages_.error.empty()) messages_.fail("page " + std::to_string(pages_ + 1) + " cannot be read");
    start_page();
  }

  bool next_page() override {
    if (page_ + 1 >= pages_) return false;
    page_++;
    // A fresh header, so that metadata this page lacks is not inherited from the page before.
    header_ = Image{};
    start_page();
    return true;
  }

  void read_rows(uint16_t *rgba, int32_t rows) override {
    if (row_ + rows > header_.height) throw std::logic_error("TIFF: more rows read than the picture has");
    // Each output row takes width * 4 slots. Samples keep the range of header_.depth, so an 8-bit
    // picture gives values from 0 to 255 in its 16-bit slots.
    for (int32_t r = 0; r < rows; r++, row_++) convert(raw_row(row_), rgba + size_t(r) * header_.width * 4);
  }

  Metadata finish() override { return header_.meta; }

 private:
  void set_page() {
    if (!TIFFSetDirectory(tif_.get(), tdir_t(page_))) messages_.fail("page " + std::to_string(page_ + 1) + " cannot be read");
  }

  // Sets up all that read_rows() depends on for the current page. Size and format are checked
  // before buffers are sized from them, and the check of the strips and the metadata come between,
  // while nothing has been decoded.
  void start_page() {
    set_page();
    TIFF *tif = tif_.get();
    Image &h = header_;
    const uint32_t width = field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0), height = field<uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
    check_geometry(width, height);
    check_claimed_size(width, height, client_.source.max_pixels);
    h.width = int32_t(width);
    h.height = int32_t(height);
    Samples &s = samples_;
    // Also drops the last page's CMYK converter and palette.
    s = Samples{};
    s.bits = defaulted<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE);
    s.per_pixel = defaulted<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL);
    const uint16_t format = defaulted<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT);
    s.separate = defaulted<uint16_t>(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    const uint16_t compression = defaulted<uint16_t>(tif, TIFFTAG_COMPRESSION);
    if (format == SAMPLEFORMAT_IEEEFP)
      throw std::runtime_error("TIFF: " + std::to_string(s.bits) +
                               "-bit floating-point samples: morvane-run tints integer samples of up to 16 bits (tiffcp or "
                               "ImageMagick's -depth 16 make them so)");
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
      throw std::runtime_error("TIFF: signed samples: morvane-run tints unsigned samples of up to 16 bits");
    // Some files leave out the photometric tag; three samples or more are then taken as RGB, fewer
    // as grey.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric))
      s.photometric = s.per_pixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // YCbCr under any other compression keeps its photometric value and is refused by the switch
    // below.
    if (s.photometric == PHOTOMETRIC_YCBCR && (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG)) {
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libjpeg's YCbCr to RGB, as the codec reads it
      s.photometric = PHOTOMETRIC_RGB;
    }
    switch (s.photometric) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE: s.colours = 1; break;
      case PHOTOMETRIC_PALETTE: s.colours = 1; break;
      case PHOTOMETRIC_RGB: s.colours = 3; break;
      case PHOTOMETRIC_SEPARATED:
        // A missing InkSet counts as CMYK, which is the default in TIFF.
        if (defaulted<uint16_t>(tif, TIFFTAG_INKSET) != INKSET_CMYK)
          throw std::runtime_error("TIFF: separated inks other than CMYK");
        s.colours = 4;
        break;
      default: throw std::runtime_error(std::string("TIFF: ") + photometric_name(s.photometric) + " samples");
    }
    // Depths under 8 bits are let through for one-colour pictures alone, so the CMYK code below
    // can count on bits / 8 being 1 or 2.
    const bool known_bits = s.photometric == PHOTOMETRIC_MINISBLACK || s.photometric == PHOTOMETRIC_MINISWHITE ||
                                    s.photometric == PHOTOMETRIC_PALETTE
                                ? (s.bits == 1 || s.bits == 2 || s.bits == 4 || s.bits == 8 || s.bits == 16)
                                : (s.bits == 8 || s.bits == 16);
    if (!known_bits || (s.photometric == PHOTOMETRIC_PALETTE && s.bits == 16))
      throw std::runtime_error("TIFF: " + std::to_string(s.bits) + "-bit samples of this kind: morvane-run reads 1, 2, 4, 8 "
                               "or 16 bits of grey and palette, 8 or 16 of RGB and CMYK");
    uint16_t extras = 0, *kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
    // Colours and extras must account for each sample, or the alpha would be taken from the wrong
    // place. It also bounds the planes: at most four inks and one alpha, five in all, within the
    // eight slots of pointers_.
    if (s.per_pixel != s.colours + extras || extras > 1)
      throw std::runtime_error("TIFF: " + std::to_string(s.per_pixel) + " samples a pixel, " + std::to_string(extras) +
                               " of them extra: morvane-run keeps one extra sample, the alpha");
    TiffCoding coding;
    if (extras) {
      s.alpha = true;
      coding.alpha = kinds ? kinds[0] : EXTRASAMPLE_UNSPECIFIED;
      s.associated = coding.alpha == EXTRASAMPLE_ASSOCALPHA;
    }
    if (s.photometric == PHOTOMETRIC_PALETTE) {
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) messages_.fail("a palette picture without its palette");
      // A palette has one entry for each value an index can take, 16 for 4 bits, so no index read
      // from a row can run past it. The entries are copied because libtiff's arrays go when it
      // reads another directory.
      for (int c = 0; c < 3; c++) s.map[c].assign(c == 0 ? r : c == 1 ? g : b, (c == 0 ? r : c == 1 ? g : b) + (1 << s.bits));
    }
    h.has_alpha = s.alpha;
    h.depth = s.bits == 16 ? 16 : 8;
    if (s.photometric == PHOTOMETRIC_PALETTE) {
      // a palette of 8-bit colours (as most are, each 257 times one) gives an 8-bit picture
      bool eight = true;
      // An 8-bit colour widened to 16 bits is multiplied by 257, so 200 is stored as 51400. A
      // single entry that is no multiple of 257 makes the whole page 16-bit.
      for (const auto &m : s.map)
        for (uint16_t v : m) eight = eight && v % 257 == 0;
      h.depth = eight ? 8 : 16;
    }
    h.lossless = compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG;
    coding.compression = compression;
    coding.predictor = field<uint16_t>(tif, TIFFTAG_PREDICTOR, 1);
    coding.big_endian = TIFFIsBigEndian(tif);
    coding.big_tiff = TIFFIsBigTIFF(tif);
    coding.subfile_type = field<uint32_t>(tif, TIFFTAG_SUBFILETYPE, 0);
    tiled_ = TIFFIsTiled(tif);
    if (tiled_) {
      coding.tile_width = field<uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
      coding.tile_height = field<uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
      // Both are used further on as a divisor and as a loop's step, so zero would crash or never
      // end.
      if (coding.tile_width == 0 || coding.tile_height == 0) messages_.fail("tiles of no size");
      // a tile is decoded whole, however little of it the picture covers: its claim is a picture's
      try {
        check_claimed_size(coding.tile_width, coding.tile_height, client_.source.max_pixels);
      } catch (const PictureTooLarge &e) {
        throw std::runtime_error("TIFF: tiles of " + std::to_string(coding.tile_width) + "x" +
                                 std::to_string(coding.tile_height) + " claim more than a picture may: " + e.what());
      }
    } else {
      // The default for RowsPerStrip is the largest 32-bit number, meaning a single strip. Capped
      // at the height, it can size the band buffer.
      coding.rows_per_strip = std::min(defaulted<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP), height);
    }
    check_striles();
    read_metadata(s);
    // raw_row() and load_band() take the tile and strip sizes from here without checking that it
    // is set, so it must be filled before any row is read.
    h.meta.tiff = coding;
    // the data of the rows at hand: a scanline, a strip or a row of tiles, each plane's
    row_ = 0;
    // An empty range holds no row, so the first raw_row() loads a band even if the last page's
    // buffers had the same size.
    first_ = last_ = 0;
    // One buffer for each sample when planes are separate, otherwise one for all; row_bytes_ then
    // counts one plane's row or the interleaved row.
    const int planes = s.separate ? s.per_pixel : 1;
    try {
      buffers_.assign(size_t(planes), {});
      row_bytes_ = size_t(TIFFScanlineSize64(tif));
      if (row_bytes_ == 0) messages_.fail("rows of no size");
      if (tiled_ || s.separate) {
        const uint64_t band = tiled_ ? coding.tile_height : coding.rows_per_strip;
        // Whole bands are kept because a strip or tile is decoded at once while rows are handed
        // out singly. The plain case below needs a single scanline.
        for (auto &b : buffers_) b.resize(size_t(band) * row_bytes_);
        if (tiled_) tile_.resize(size_t(TIFFTileSize64(tif)));
      } else {
        buffers_[0].resize(row_bytes_);
      }
      // Scratch rows for the CMYK conversion, four samples a pixel in and three out; emptied for
      // other pages.
      cmyk_row_.resize(s.colours == 4 ? size_t(width) * 4 * (s.bits / 8) : 0);
      rgb_row_.resize(s.colours == 4 ? size_t(width) * 3 * (s.bits / 8) : 0);
    } catch (const std::bad_alloc &) {
      throw out_of_memory(width, height);
    }
  }

  // Each strip or tile within the file, before anything is decoded.
  void check_striles() {
    TIFF *tif = tif_.get();
    const uint32_t n = tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint64_t size = uint64_t(client_.source.size);
    for (uint32_t i = 0; i < n; i++) {
      int err = 0;
      const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err), count = TIFFGetStrileByteCountWithErr(tif, i, &err);
      if (err) messages_.fail("its strip and tile table cannot be read");
      // Testing the offset first keeps size - offset from wrapping below zero, and comparing with
      // the difference avoids the overflow that offset + count could have. An entry of offset 0
      // and count 0 passes.
      if (offset > size || count > size - offset)
        throw std::runtime_error("TIFF: damaged: " + std::string(tiled_ ? "tile " : "strip ") + std::to_string(i) +
                                 " lies past the end of the file (at " + std::to_string(offset) + ", " +
                                 std::to_string(count) + " bytes, in a file of " + std::to_string(size) + ")");
    }
  }

  void read_metadata(Samples &s) {
    TIFF *tif = tif_.get();
    Metadata &m = header_.meta;
    m.icc = bytes_field(tif, TIFFTAG_ICCPROFILE);
    m.xmp = bytes_field(tif, TIFFTAG_XMLPACKET);
    m.photoshop = bytes_field(tif, TIFFTAG_PHOTOSHOP);
    {
      const TIFFField *f = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
      uint32_t n = 0;
      const char *data = nullptr;
      // The count is in libtiff's units for this tag, so it is multiplied by their size: 3 values
      // of 4 bytes are 12 bytes of IPTC.
      if (f && TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &n, &data) && data)
        m.iptc.assign(data, size_t(n) * size_t(std::max(1, TIFFFieldSetGetSize(f))));
    }
    // Read while the page's own directory is still the current one; the sub-directories below
    // replace it in libtiff.
    m.tiff_tags = read_tiff_tags(tif, TiffTag::main, [](uint32_t tag) { return is_metadata_tag(tag); });
    uint32_t layers = 0;
    void *layer_data = nullptr;
    if (TIFFFieldWithTag(tif, TIFFTAG_IMAGESOURCEDATA) && TIFFGetField(tif, TIFFTAG_IMAGESOURCEDATA, &layers, &layer_data))
      warnings_.push_back("its Photoshop layers (ImageSourceData) are not kept: they hold the untinted picture");
    uint16_t subifds = 0;
    uint64_t *offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &subifds, &offsets) && subifds)
      warnings_.push_back(std::to_string(subifds) + " sub-IFD picture(s) (previews or reduced sizes) are not kept");
    uint64_t exif = 0, gps = 0;
    // An offset of 0 is treated as if the tag were absent.
    const bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) && exif, has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps) && gps;
    // the EXIF and GPS IFDs, each read in place of the page's own IFD, which is read again after
    auto sub_ifd = [&](bool has, int (*read)(TIFF *, toff_t), uint64_t offset, TiffTag::Ifd ifd, const char *name) {
      if (!has) return;
      if (!read(tif, offset)) {
        warnings_.push_back(std::string("its ") + name + " IFD is damaged, and is not kept");
        return;
      }
      const std::vector<TiffTag> tags = read_tiff_tags(tif, ifd, nullptr);
      m.tiff_tags.insert(m.tiff_tags.end(), tags.begin(), tags.end());
    };
    sub_ifd(has_exif, TIFFReadEXIFDirectory, exif, TiffTag::exif, "EXIF");
    sub_ifd(has_gps, TIFFReadGPSDirectory, gps, TiffTag::gps, "GPS");
    if (has_exif || has_gps) set_page();
    // The first error recorded is the one fail() quotes, so one left by a damaged sub-directory
    // would be given as the cause of some later, unrelated failure.
    messages_.error.clear();
    for (const TiffTag &t : m.tiff_tags)
      if (t.ifd == TiffTag::main && (t.tag == TIFFTAG_XRESOLUTION || t.tag == TIFFTAG_YRESOLUTION) && !t.numbers.empty()) {
        // The value is rounded and kept at 1 or more: 299.6 gives 300, and 0.2 gives 1. If just
        // one of the two tags is present, the other direction keeps the default of Density.
        if (!m.density) m.density = Density{};
        (t.tag == TIFFTAG_XRESOLUTION ? m.density->x : m.density->y) = uint32_t(std::max(1.0, t.numbers[0] + 0.5));
      }
    if (m.density) {
      // A file that names no unit is read as per inch, TIFF's default.
      const uint16_t unit = defaulted<uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT);
      m.density->unit = unit == RESUNIT_INCH ? Density::per_inch : unit == RESUNIT_CENTIMETER ? Density::per_cm : Density::aspect;
    }
    // Comes after the EXIF and GPS tags have joined the list, as it works from the whole list.
    m.exif = exif_of_tiff_tags(m.tiff_tags);
    // The profile describes CMYK ink values, so it serves the conversion and is then cleared:
    // attached to the RGB samples it would describe them wrongly. The warning has to be made
    // before the clear, since it asks whether there was one.
    if (s.colours == 4) {
      s.cmyk = std::make_unique<CmykToRgb>(m.icc, false, s.bits);
      warnings_.push_back("a CMYK TIFF: converted to RGB " + s.cmyk->how() + (m.icc.empty() ? "" : "; its ICC profile is not kept"));
      m.icc.clear();
    }
    // Passed on and emptied page by page, so a page does not repeat the warnings of the last. The
    // first page also passes on those from the walk over the chain.
    for (const std::string &w : messages_.warnings) warnings_.push_back("libtiff: " + w);
    messages_.warnings.clear();
  }

  // The raw samples of row `y` (each plane's row where planes are apart), read as needed.
  const unsigned char *const *raw_row(int32_t y) {
    TIFF *tif = tif_.get();
    const TiffCoding &c = *header_.meta.tiff;
    if (!tiled_ && !samples_.separate) {
      // The plain case: contiguous strips, one scanline at a time, with libtiff keeping the
      // decoder's place between calls.
      if (TIFFReadScanline(tif, buffers_[0].data(), uint32_t(y), 0) < 0) messages_.fail("row " + std::to_string(y) + " cannot be read");
      pointers_[0] = buffers_[0].data();
      return pointers_;
    }
    const uint32_t band = tiled_ ? c.tile_height : c.rows_per_strip;
    // Decodes when `y` lies outside the band at hand. With tiles 64 high, row 70 loads rows 64 to
    // 127, or to the picture's end, and is found 6 rows into the buffer; rows 71 onward then cost
    // no decoding.
    if (uint32_t(y) >= last_ || uint32_t(y) < first_) {
      first_ = uint32_t(y) / band * band;
      last_ = std::min<uint32_t>(first_ + band, uint32_t(header_.height));
      for (size_t p = 0; p < buffers_.size(); p++) load_band(uint16_t(p));
    }
    for (size_t p = 0; p < buffers_.size(); p++) pointers_[p] = buffers_[p].data() + (uint32_t(y) - first_) * row_bytes_;
    return pointers_;
  }

  // Rows [first_, last_) of plane `plane`: a strip, or a row of tiles laid side by side.
  void load_band(uint16_t plane) {
    TIFF *tif = tif_.get();
    std::vector<unsigned char> &out = buffers_[plane];
    if (!tiled_) {
      const uint32_t strip = TIFFComputeStrip(tif, first_, plane);
      // The last strip may be shorter, so the size asked for covers the rows that exist and not
      // the full band.
      if (TIFFReadEncodedStrip(tif, strip, out.data(), tmsize_t((last_ - first_) * row_bytes_)) < 0)
        messages_.fail("strip " + std::to_string(strip) + " cannot be read");
      return;
    }
    const TiffCoding &c = *header_.meta.tiff;
    // Bits, not bytes, as grey and palette pixels may be smaller than a byte. The copy below
    // starts at a whole byte, which relies on TIFF's rule that tile widths are multiples of 16: 16
    // pixels of 1 bit fill 2 bytes.
    const size_t pixel_bits = size_t(samples_.bits) * (samples_.separate ? 1 : samples_.per_pixel);
    const size_t tile_row = (size_t(c.tile_width) * pixel_bits + 7) / 8;
    for (uint32_t x = 0; x < uint32_t(header_.width); x += c.tile_width) {
      const uint32_t tile = TIFFComputeTile(tif, x, first_, 0, plane);
      if (TIFFReadEncodedTile(tif, tile, tile_.data(), tmsize_t(tile_.size())) < 0)
        messages_.fail("tile " + std::to_string(tile) + " cannot be read");
      // The last tile of a row reaches past the picture and is cut to it. For 100 RGB pixels of 8
      // bits and tiles 64 wide, the second starts at byte 192 and gives 108 of its 192 bytes.
      const size_t at = size_t(x) * pixel_bits / 8, n = std::min(tile_row, row_bytes_ - at);
      for (uint32_t r = 0; r < last_ - first_; r++)
        std::memcpy(out.data() + r * row_bytes_ + at, tile_.data() + r * tile_row, n);
    }
  }

  // RGB or RGBA of 8 or 16 bits, contiguous: the common kinds, straight.
  template <typename Sample>
  void convert_rgb(const Sample *in, uint16_t *out) const {
    // 3 or 4 here, since start_page() allows RGB at most one extra sample; with 3, alpha is filled
    // in as opaque.
    const int n = samples_.per_pixel;
    const uint16_t opaque = sizeof(Sample) == 2 ? 65535 : 255;
    for (int32_t x = 0; x < header_.width; x++, in += n, out += 4) {
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
      out[3] = n == 4 ? in[3] : opaque;
    }
  }

  void convert(const unsigned char *const *rows, uint16_t *out) {
    const Samples &s = samples_;
    const int32_t w = header_.width;
    // Associated alpha is kept off this path because its colours still have to be divided by
    // alpha, and separate planes because their samples are not side by side.
    if (s.colours == 3 && !s.separate && !s.associated && (s.bits == 8 || s.bits == 16)) {
      if (s.bits == 8) return convert_rgb(rows[0], out);
      return convert_rgb(reinterpret_cast<const uint16_t *>(rows[0]), out);
    }
    // `max` is the top value of the stored samples and out_max that of the output. They differ for
    // grey under 8 bits and for palettes, whose indices are narrower than their colours may be.
    const uint32_t max = (1u << s.bits) - 1, out_max = header_.depth == 16 ? 65535 : 255;
    if (s.colours == 4) {
      // CMYK rows to RGB through the profile, in the samples' own width
      for (int32_t x = 0; x < w; x++)
        for (int c = 0; c < 4; c++) {
          // Gathers the four inks from either layout into one interleaved row for the converter;
          // an alpha sample is left out and read again from `rows` below.
          const uint32_t v = s.at(rows, x, c);
          if (s.bits == 16)
            reinterpret_cast<uint16_t *>(cmyk_row_.data())[4 * x + c] = uint16_t(v);
          else
            cmyk_row_[4 * size_t(x) + c] = uint8_t(v);
        }
      s.cmyk->convert(cmyk_row_.data(), rgb_row_.data(), w);
    }
    for (int32_t x = 0; x < w; x++) {
      uint16_t *p = out + 4 * size_t(x);
      if (s.colours == 4) {
        for (int c = 0; c < 3; c++)
          p[c] = s.bits == 16 ? reinterpret_cast<const uint16_t *>(rgb_row_.data())[3 * x + c] : rgb_row_[3 * size_t(x) + c];
      } else if (s.photometric == PHOTOMETRIC_PALETTE) {
        const uint32_t i = s.at(rows, x, 0);
        // Dividing by 257 undoes the widening exactly, as start_page() chose 8 bits only after
        // finding each entry a multiple of it.
        for (int c = 0; c < 3; c++) p[c] = out_max == 255 ? uint16_t(s.map[c][i] / 257) : s.map[c][i];
      } else if (s.colours == 1) {
        uint32_t v = s.at(rows, x, 0);
        // Inverted first, in the sample's own range, then spread to 8 bits: a 4-bit 3 becomes 12,
        // then 12 * 255 / 15 = 204.
        if (s.photometric == PHOTOMETRIC_MINISWHITE) v = max - v;
        if (s.bits < 8) v = v * 255 / max;
        p[0] = p[1] = p[2] = uint16_t(v);
      } else {
        for (int c = 0; c < 3; c++) p[c] = uint16_t(s.at(rows, x, c));
      }
      // alpha of fewer bits than the output's (grey of 1 to 4, a palette's of 8 beside 16-bit colours) spread over them
      p[3] = s.alpha ? uint16_t(s.at(rows, x, s.colours) * out_max / max) : uint16_t(out_max);
      if (s.associated) {
        // colours stored multiplied by alpha: as they are, for the tint
        const uint32_t a = p[3];
        // Rounded division: 64 stored with alpha 128 gives (64 * 255 + 64) / 128 = 128. A colour
        // above its alpha is held at the maximum, and alpha 0 gives black instead of a division by
        // zero. At 16 bits the largest sum is 4294868992, just within 32 bits.
        for (int c = 0; c < 3; c++) p[c] = a ? uint16_t(std::min<uint32_t>(out_max, (p[c] * out_max + a / 2) / a)) : 0;
      }
    }
  }

  Client client_;  // before tif_, which reads through it until closed
  // Also declared before tif_, so that it is destroyed after it: libtiff may still report while
  // closing.
  Messages messages_;
  Tiff tif_;
  Samples samples_;
  bool tiled_ = false;
  int32_t row_ = 0;
  uint32_t first_ = 0, last_ = 0;  // the rows in the buffers, where they hold a band
  size_t row_bytes_ = 0;
  std::vector<std::vector<unsigned char>> buffers_;  // a plane's each
  // Point into buffers_, and are valid until the next call of raw_row().
  const unsigned char *pointers_[8] = {};
  std::vector<unsigned char> tile_, cmyk_row_, rgb_row_;
};

// The compression a page is written with: its own where libtiff here
// writes it and it suits RGB samples of this depth, else Deflate, named.
uint16_t output_compression(uint16_t wanted, int depth, std::vector<std::string> &dropped) {
  // libtiff can decode old-style JPEG but not write it, so the page goes out as the newer kind.
  if (wanted == COMPRESSION_OJPEG) wanted = COMPRESSION_JPEG;
  const bool suits = wanted == COMPRESSION_NONE || wanted == COMPRESSION_LZW || wanted == COMPRESSION_ADOBE_DEFLATE ||
                     wanted == COMPRESSION_DEFLATE || wanted == COMPRESSION_PACKBITS || wanted == COMPRESSION_ZSTD ||
                     wanted == COMPRESSION_LZMA || (wanted == COMPRESSION_JPEG && depth == 8);
  // Knowing a codec's number is not enough, as libtiff can be built without JPEG, ZSTD or LZMA;
  // hence the question at run time.
  if (suits && TIFFIsCODECConfigured(wanted)) return wanted;
  const TIFFCodec *codec = TIFFFindCODEC(wanted);
  // A codec libtiff has no name for is given by its number; the temporary string lasts to the end
  // of the statement.
  dropped.push_back(std::string("its compression (") + (codec ? codec->name : std::to_string(wanted).c_str()) +
                    ", which does not hold " + std::to_string(depth) + "-bit RGB here): written with Deflate");
  return COMPRESSION_ADOBE_DEFLATE;
}

// libtiff writes an output file through this, seeking and reading back as it goes.
struct FileClient {
  static const RandomAccess &of(thandle_t h) { return *static_cast<const RandomAccess *>(h); }
  static tmsize_t read(thandle_t h, void *buf, tmsize_t size) {
    try {
      return tmsize_t(of(h).read(buf, size_t(size)));
    } catch (const std::exception &) {
      return -1;
    }
  }
  static tmsize_t write(thandle_t h, void *buf, tmsize_t size) {
    try {
      of(h).write(buf, size_t(size));
      return size;
    } catch (const std::exception &) {
      return -1;
    }
  }
  // nothing is thrown through libtiff: a failure is its -1
  static toff_t seek(thandle_t h, toff_t offset, int whence) {
    try {
      return toff_t(of(h).seek(int64_t(offset), whence));
    } catch (const std::exception &) {
      return toff_t(-1);
    }
  }
  // The output belongs to the caller, and closing the TIFF leaves it open.
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) {
    try {
      // The size is found by seeking to the end, so the position must be put back: libtiff expects
      // its next read or write to go on from where it was.
      const int64_t at = of(h).seek(0, SEEK_CUR), end = of(h).seek(0, SEEK_END);
      of(h).seek(at, SEEK_SET);
      return toff_t(end);
    } catch (const std::exception &) {
      return toff_t(-1);
    }
  }
  // 0 declines mapping, and libtiff uses read() and seek() instead.
  static int map(thandle_t, void **, toff_t *) { return 0; }
  static void unmap(thandle_t, void *, toff_t) {}
};

// Pages go through begin(), rows and end_page() in that order; next_page() and finish() close the
// page at hand themselves. What cannot be kept is added to the caller's `dropped` list, page after
// page, so that list must outlive the writer.
class TiffWriter final : public PictureWriter {
 public:
  TiffWriter(const Image &header, const CodedOptions &options, ByteSink sink, std::vector<std::string> &dropped)
      : options_(options), sink_(std::move(sink)), dropped_(dropped) {
    const TiffCoding coding = header.meta.tiff.value_or(TiffCoding{});
    // BigTIFF as the input was, or where the samples alone would pass what classic TIFF's 32-bit offsets reach
    const uint64_t raw = uint64_t(header.width) * uint64_t(header.height) * (header.has_alpha ? 4 : 3) * (header.depth / 8);
    // "l" or "b" sets the byte order and "8" asks for BigTIFF. The form is fixed at opening, so
    // the first page's size decides: 40000 x 30000 RGB pixels of 8 bits are 3.6 billion bytes,
    // past the 3 GB mark, which leaves room below 4 GB for tags.
    const std::string mode = std::string("w") + (coding.big_endian ? "b" : "l") + (coding.big_tiff || raw > (uint64_t{3} << 30) ? "8" : "");
    const OpenOptions open(messages_);
    // libtiff keeps the pointer to the RandomAccess as its handle, so that object must live until
    // the TIFF is closed in finish() or the destructor.
    if (options.file) {
      // straight into the output, which libtiff seeks in
      tif_.reset(TIFFClientOpenExt("TIFF", mode.c_str(), const_cast<RandomAccess *>(options.file), FileClient::read,
                                   FileClient::write, FileClient::seek, FileClient::close, FileClient::size,
                                   FileClient::map, FileClient::unmap, open.options));
    } else {
      // a pipe or a device: the file is made in a temporary one, then sent on
      temp_ = std::tmpfile();
      if (!temp_) throw std::runtime_error(std::string("TIFF encoding: no temporary file: ") + std::strerror(errno));
      // TIFFClose closes the descriptor it was given, so it gets a duplicate, and temp_ stays open
      // for finish() to read the file back.
      const int fd = dup(fileno(temp_));
      if (fd < 0) throw std::runtime_error(std::string("TIFF encoding: ") + std::strerror(errno));
      tif_.reset(TIFFFdOpenExt(fd, "TIFF", mode.c_str(), open.options));
      // When opening fails libtiff has not taken over the descriptor.
      if (!tif_) ::close(fd);
    }
    if (!tif_) messages_.fail("the output cannot be made");
    begin(header);
  }

  ~TiffWriter() override {
    // Closed before temp_, as closing may still write. After finish() tif_ is already empty and
    // this does nothing.
    tif_.reset();
    if (temp_) std::fclose(temp_);
  }

  void write_rows(const uint16_t *rgba, int32_t rows) override {
    if (row_ + rows > height_) throw std::runtime_error("TIFF encoding: more rows than the picture has");
    for (int32_t r = 0; r < rows; r++, row_++) {
      const uint16_t *in = rgba + size_t(r) * width_ * 4;
      // With tiles 64 high, row 70 goes to slot 70 % 64 = 6 of the band. Without tiles the one
      // line is packed and written at once.
      unsigned char *out = tiled_ ? band_.data() + size_t(uint32_t(row_) % tile_height_) * row_bytes_ : line_.data();
      pack(in, out);
      if (tiled_) {
        // Written when the band is full or the picture ends. row_ is still the band's last row at
        // this point, which write_tiles() relies on to work out where the band starts.
        if ((row_ + 1) % int32_t(tile_height_) == 0 || row_ + 1 == height_) write_tiles();
      } else if (TIFFWriteScanline(tif_.get(), out, uint32_t(row_), 0) < 0) {
        messages_.fail("a row cannot be written");
      }
    }
  }

  void next_page(const Image &header) override {
    end_page();
    begin(header);
  }

  void finish() override {
    end_page();
    // Taken out of the member first, so the destructor has nothing left to close.
    Tiff done = std::move(tif_);
    done.reset();  // TIFFClose: the last directory and the header
    // TIFFClose returns nothing, so its failure shows only in the recorded messages. They are not
    // cleared while writing, so an error libtiff reported earlier fails the file here as well.
    if (!messages_.error.empty()) messages_.fail("the file cannot be finished");
    // Written straight into the output, the file is complete now.
    if (!temp_) return;
    // The duplicate descriptor shares its position with temp_, which is wherever libtiff left it.
    std::rewind(temp_);
    std::vector<unsigned char> block(1 << 20);
    for (size_t n; (n = std::fread(block.data(), 1, block.size(), temp_)) > 0;) sink_(block.data(), n);
    if (std::ferror(temp_)) throw std::runtime_error("TIFF encoding: the temporary file cannot be read back");
  }

 private:
  void begin(const Image &header) {
    TIFF *tif = tif_.get();
    const Metadata &m = header.meta;
    // A picture that did not come from a TIFF gets Deflate with horizontal differencing.
    const TiffCoding coding = m.tiff.value_or(TiffCoding{COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL});
    name_not_held(m, holds_exif | holds_icc | holds_xmp | holds_iptc | holds_density, dropped_);
    width_ = header.width;
    height_ = header.height;
    depth_ = header.depth;
    alpha_ = header.has_alpha;
    associated_ = alpha_ && coding.alpha == EXTRASAMPLE_ASSOCALPHA;
    row_ = 0;
    // the page's tags: a TIFF's own, else those of its EXIF
    std::vector<TiffTag> tags = m.tiff_tags;
    // EXIF that cannot be parsed is reported as dropped, and the page is written without it.
    if (tags.empty() && !m.exif.empty()) {
      try {
        tags = tiff_tags_of_exif(m.exif, dropped_);
      } catch (const std::exception &e) {
        dropped_.push_back(std::string("the EXIF (") + e.what() + ")");
      }
    }
    // The EXIF and GPS IFDs go before the page's own, which points to them.
    uint64_t exif = 0, gps = 0;
    // Leaves `offset` at 0 when the page has no tags for that directory, which the code below
    // takes as having none to point to.
    auto custom = [&](TiffTag::Ifd ifd, int (*create)(TIFF *), uint64_t &offset) {
      if (std::none_of(tags.begin(), tags.end(), [&](const TiffTag &t) { return t.ifd == ifd; })) return;
      if (create(tif) != 0) messages_.fail("an EXIF or GPS IFD cannot be made");  // libtiff's 0 is success here
      write_tiff_tags(tif, tags, ifd, dropped_);
      if (!TIFFWriteCustomDirectory(tif, &offset)) messages_.fail("an EXIF or GPS IFD cannot be written");
      TIFFFreeDirectory(tif);  // its values: the next directory made does not free them (libtiff 4.5)
    };
    custom(TiffTag::exif, TIFFCreateEXIFDirectory, exif);
    custom(TiffTag::gps, TIFFCreateGPSDirectory, gps);
    // A new main directory has to be started after a custom one. Without any, the one libtiff made
    // on opening, or after the last page, is used.
    if (exif || gps) TIFFCreateDirectory(tif);
    const uint16_t compression = output_compression(coding.compression, depth_, dropped_);
    const int samples = alpha_ ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width_));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height_));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, depth_);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (coding.subfile_type) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, coding.subfile_type);
    if (alpha_) {
      const uint16_t kind = coding.alpha;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // Has to come before quality, colour mode and predictor: those tags belong to a codec, and
    // libtiff knows them only once it has been chosen.
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, compression)) messages_.fail("the compression cannot be set");
    const bool jpeg = compression == COMPRESSION_JPEG;
    // JPEG's YCbCr where there is no alpha, as libtiff's codec converts it; else RGB
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, jpeg && !alpha_ ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    if (jpeg) {
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, options_.quality);
      // Lets the rows be handed over as RGB while the file stores YCbCr.
      if (!alpha_) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
         compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA) &&
        coding.predictor == PREDICTOR_HORIZONTAL)
      TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Deflate at PNG's level: on noisy pictures several times as fast as libtiff's 6, for files of about the size
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
      TIFFSetField(tif, TIFFTAG_ZIPQUALITY, png_deflate_level);
    // TIFF requires tile sizes in multiples of 16; any other size, or none, gives strips instead.
    tiled_ = coding.tile_width && coding.tile_height && coding.tile_width % 16 == 0 && coding.tile_height % 16 == 0;
    if (tiled_) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, coding.tile_width);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, coding.tile_height);
      tile_width_ = coding.tile_width;
      tile_height_ = coding.tile_height;
    } else {
      // The input's strip height is kept where it can be. JPEG codes blocks of up to 16 rows, so a
      // strip must be a multiple of 16 or hold the whole page: 10 rows a strip in a page of 100
      // gives way to libtiff's default.
      const uint32_t rows = coding.rows_per_strip && (!jpeg || coding.rows_per_strip % 16 == 0 ||
                                                      coding.rows_per_strip >= uint32_t(height_))
                                ? coding.rows_per_strip
                                : TIFFDefaultStripSize(tif, jpeg ? 16 : 0);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min<uint32_t>(rows ? rows : 1, uint32_t(height_)));
    }
    // metadata
    auto set_bytes = [&](uint32_t tag, const std::string &b) {
      if (!b.empty()) TIFFSetField(tif, tag, uint32_t(b.size()), b.data());
    };
    set_bytes(TIFFTAG_ICCPROFILE, m.icc);
    set_bytes(TIFFTAG_XMLPACKET, m.xmp);
    set_bytes(TIFFTAG_PHOTOSHOP, m.photoshop);
    if (!m.iptc.empty()) {
      // libtiff counts RichTIFFIPTC in 32-bit values, as most writers store it
      std::string padded = m.iptc;
      // Rounded up to a multiple of 4 with zeros: 5 bytes become 8, counted as 2 where libtiff's
      // unit is 4 bytes.
      padded.resize((padded.size() + 3) / 4 * 4, '\0');
      const TIFFField *f = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
      const int size = f ? TIFFFieldSetGetSize(f) : 4;
      TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, uint32_t(padded.size() / size_t(size)), padded.data());
    }
    const bool has_resolution =
        std::any_of(tags.begin(), tags.end(), [](const TiffTag &t) { return t.ifd == TiffTag::main && t.tag == TIFFTAG_XRESOLUTION; });
    // A TIFF's own resolution tags come first, as the density made from them was rounded to whole
    // numbers.
    if (!has_resolution && m.density) {
      const Density &d = *m.density;
      // TIFF has no unit for metres, so the value is turned into centimetres: 11811 a metre
      // becomes 118.11.
      const double scale = d.unit == Density::per_metre ? 0.01 : 1;
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, d.unit == Density::per_inch ? RESUNIT_INCH
                                                : d.unit == Density::aspect ? RESUNIT_NONE
                                                                            : RESUNIT_CENTIMETER);
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, d.x * scale);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, d.y * scale);
    }
    write_tiff_tags(tif, tags, TiffTag::main, dropped_);
    // The offsets are known because both directories were written above, before this one.
    if (exif) TIFFSetField(tif, TIFFTAG_EXIFIFD, exif);
    if (gps) TIFFSetField(tif, TIFFTAG_GPSIFD, gps);
    row_bytes_ = size_t(width_) * samples * (depth_ / 8);
    try {
      if (tiled_) {
        band_.assign(row_bytes_ * tile_height_, 0);
        // Asked for once depth, samples and tile size are set, as libtiff works the size out from
        // them.
        tile_.resize(size_t(TIFFTileSize64(tif)));
      } else {
        line_.resize(row_bytes_);
      }
    } catch (const std::bad_alloc &) {
      throw out_of_memory(width_, height_);
    }
  }

  void pack(const uint16_t *in, unsigned char *out) const {
    const int samples = alpha_ ? 4 : 3;
    const uint32_t max = depth_ == 16 ? 65535 : 255;
    for (int32_t x = 0; x < width_; x++, in += 4) {
      const uint32_t a = in[3];
      for (int c = 0; c < samples; c++) {
        uint32_t v = in[c];
        // The reverse of the reader's division, rounded: 128 with alpha 128 gives (16384 + 127) /
        // 255 = 64, which the reader turns back into 128. Alpha itself is stored as it is.
        if (associated_ && c < 3) v = (v * a + max / 2) / max;  // stored multiplied by alpha again
        if (depth_ == 16) {
          const auto s = uint16_t(v);
          // Stored in the machine's byte order; libtiff swaps the bytes if the file's differs.
          std::memcpy(out + 2 * (size_t(x) * samples + c), &s, 2);
        } else {
          out[size_t(x) * samples + c] = uint8_t(v);
        }
      }
    }
  }

  // A row of tiles from the band of rows above, the last padded with its last row.
  void write_tiles() {
    TIFF *tif = tif_.get();
    // For a height of 100 and tiles 64 high, the last call has row_ at 99, so `first` is 64 and
    // `rows` 36.
    const uint32_t first = uint32_t(row_) / tile_height_ * tile_height_, rows = uint32_t(row_) + 1 - first;
    // Without this the slots below the picture would still hold rows of the band before. In that
    // example slots 36 to 63 are filled from slot 35.
    for (uint32_t r = rows; r < tile_height_; r++)
      std::memcpy(band_.data() + r * row_bytes_, band_.data() + (rows - 1) * row_bytes_, row_bytes_);
    const size_t pixel = row_bytes_ / size_t(width_), tile_row = size_t(tile_width_) * pixel;
    for (uint32_t x = 0; x < uint32_t(width_); x += tile_width_) {
      // At the right edge fewer bytes remain than a tile row holds: for 100 RGB pixels of 8 bits
      // and tiles 64 wide, the second tile gets 108 bytes, and the other 84 repeat the last pixel
      // 28 times.
      const size_t at = size_t(x) * pixel, n = std::min(tile_row, row_bytes_ - at);
      for (uint32_t r = 0; r < tile_height_; r++) {
        unsigned char *to = tile_.data() + r * tile_row;
        std::memcpy(to, band_.data() + r * row_bytes_ + at, n);
        for (size_t i = n; i < tile_row; i += pixel) std::memcpy(to + i, to + n - pixel, pixel);  // the right edge repeated
      }
      if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, first, 0, 0), tile_.data(), tmsize_t(tile_.size())) < 0)
        messages_.fail("a tile cannot be written");
    }
  }

  void end_page() {
    // A page short of rows is refused before its directory is written.
    if (row_ != height_) throw std::runtime_error("TIFF encoding: the picture ended early");
    // Writes this page's directory and leaves libtiff with an empty one, which begin() fills for
    // the next page.
    if (!TIFFWriteDirectory(tif_.get())) messages_.fail("a page cannot be written");
  }

  CodedOptions options_;
  ByteSink sink_;
  std::vector<std::string> &dropped_;
  // Before tif_, so that it is destroyed after it, even when the constructor throws: libtiff
  // reports to it while closing.
  Messages messages_;
  std::FILE *temp_ = nullptr;  // libtiff seeks as it writes: where the output is no file, the file is made here
  Tiff tif_;
  int32_t width_ = 0, height_ = 0, row_ = 0;
  int depth_ = 8;
  bool alpha_ = false, associated_ = false, tiled_ = false;
  uint32_t tile_width_ = 0, tile_height_ = 0;
  size_t row_bytes_ = 0;
  std::vector<unsigned char> line_, band_, tile_;
};

}  // namespace

std::unique_ptr<PictureReader> open_tiff(const PictureSource &source) { return std::make_unique<TiffReader>(source); }

std::unique_ptr<PictureWriter> tiff_writer(const Image &header, const CodedOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped) {
  return std::make_unique<TiffWriter>(header, options, std::move(sink), dropped);
}

}  // namespace morvane
