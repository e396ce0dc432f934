/*
 * Reads and writes HEIF and AVIF pictures through libheif, one top-level image a page. HeifReader
 * decodes a whole picture in start_image(), either to YCbCr planes, with planes_ set for
 * read_planes(), or to interleaved RGB for read_rows(). HeifWriter goes the other way: begin()
 * makes an empty picture, the write calls fill it from the top, and end_page() encodes it and
 * attaches metadata and thumbnails. The sink gets its bytes in finish(). Both classes count their
 * place in row_, and the HeifImage in the metadata carries what the writer needs to code a picture
 * as it was stored.
 */
#include "formats/pictures/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "formats/pictures/av1_lossless.h"
#include "formats/pictures/heif_boxes.h"
#include "host/plugin/geometry.h"

namespace morvane {
namespace {

// libheif reports failure in a returned struct, so calls whose failure must end the work are
// wrapped in this.
void check(const heif_error &e, const std::string &what) {
  if (e.code != heif_error_Ok) throw std::runtime_error("HEIF: " + what + ": " + e.message);
}

// Called by each reader and writer; call_once lets the first one initialise the library, also when
// several threads open pictures together.
void init_libheif() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

// One deleter for libheif's types, the overload chosen by the pointer's type, so that objects are
// released when a check() throws between two calls.
struct Free {
  void operator()(heif_context *c) const { heif_context_free(c); }
  void operator()(const heif_image_handle *h) const { heif_image_handle_release(h); }
  void operator()(const heif_image *i) const { heif_image_release(i); }
  void operator()(heif_encoder *e) const { heif_encoder_release(e); }
  void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); }
  void operator()(heif_encoding_options *o) const { heif_encoding_options_free(o); }
  void operator()(heif_decoding_options *o) const { heif_decoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, Free>;
using Handle = std::unique_ptr<heif_image_handle, Free>;
using HeifPicture = std::unique_ptr<heif_image, Free>;

// libheif reads a file through this, at its own positions, without moving the file's.
struct SourceReader {
  PictureSource source;
  int64_t at = 0;

  static SourceReader &of(void *user) { return *static_cast<SourceReader *>(user); }
  static int64_t position(void *user) { return of(user).at; }
  // Gives 0 for success and 1 for failure, as libheif expects. A short read is a failure, and an
  // exception becomes one too, since it must not pass through libheif's callback.
  static int read(void *data, size_t size, void *user) {
    SourceReader &r = of(user);
    try {
      const size_t n = read_at(r.source, uint64_t(r.at), data, size);
      r.at += int64_t(n);
      return n == size ? 0 : 1;
    } catch (const std::exception &) {
      return 1;
    }
  }
  static int seek(int64_t position, void *user) {
    of(user).at = position;
    return 0;
  }
  // The size is known from the start, so there is nothing to wait for: in a source of 1000 bytes a
  // target of 1000 is reached and 1001 is beyond the end.
  static heif_reader_grow_status grow(int64_t target, void *user) {
    return target > of(user).source.size ? heif_reader_grow_status_size_beyond_eof : heif_reader_grow_status_size_reached;
  }
};

// The leading 1 is the version of libheif's reader interface that has these four functions.
const heif_reader reader_functions{1, SourceReader::position, SourceReader::read, SourceReader::seek, SourceReader::grow};

Matrix matrix_of(int coefficients) {
  switch (coefficients) {
    case heif_matrix_coefficients_ITU_R_BT_709_5: return bt709;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
    case heif_matrix_coefficients_ITU_R_BT_2020_2_constant_luminance: return bt2020;
    default: return bt601;  // as libheif takes the unspecified ones
  }
}

// The way back from matrix_of(), telling the matrices apart by kr. It is not exact for each code:
// constant-luminance BT.2020 comes back as the non-constant one, and a code that fell to the
// default comes back as BT.601.
int matrix_code(const Matrix &m) {
  if (m.kr == bt709.kr) return heif_matrix_coefficients_ITU_R_BT_709_5;
  if (m.kr == bt2020.kr) return heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance;
  return heif_matrix_coefficients_ITU_R_BT_601_6;
}

int chroma_number(heif_chroma c) {
  switch (c) {
    case heif_chroma_monochrome: return 400;
    case heif_chroma_422: return 422;
    case heif_chroma_444: return 444;
    default: return 420;
  }
}

heif_chroma chroma_of(int number) {
  return number == 444 ? heif_chroma_444 : number == 422 ? heif_chroma_422 : heif_chroma_420;
}

// Chroma becomes shifts: 420 halves width and height (1, 1), 422 the width alone (1, 0), 444
// neither. Grey gets 0 for both, as it has no chroma planes.
VideoFormat planes_format(int32_t width, int32_t height, int chroma, int bits, const Nclx &nclx) {
  VideoFormat f;
  f.width = width, f.height = height;
  f.grey = chroma == 400;
  f.log2_chroma_w = chroma == 444 || f.grey ? 0 : 1;
  f.log2_chroma_h = chroma == 420 ? 1 : 0;
  f.bits = bits;
  f.full_range = nclx.full_range;
  f.matrix = matrix_of(nclx.matrix);
  return f;
}

Nclx nclx_of(const heif_color_profile_nclx &n) {
  return {uint16_t(n.color_primaries), uint16_t(n.transfer_characteristics), uint16_t(n.matrix_coefficients),
          n.full_range_flag != 0};
}

// A rectangle of the coded picture: its clean aperture, or the whole.
struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// As libheif rounds a clean aperture: its centre, and its size, rounded.
Rect aperture(const std::optional<CleanAperture> &clap, int32_t width, int32_t height) {
  if (!clap) return {0, 0, width, height};
  const auto w = int32_t(std::lround(clap->width)), h = int32_t(std::lround(clap->height));
  // The offset runs from the picture's centre to the aperture's. A width of 100, an aperture of 60
  // and an offset of 10 give 10 + 49.5 - 29.5 = 30, so columns 30 to 89 are kept.
  const auto x = int32_t(std::lround(clap->x_offset + (width - 1) / 2.0 - (w - 1) / 2.0));
  const auto y = int32_t(std::lround(clap->y_offset + (height - 1) / 2.0 - (h - 1) / 2.0));
  // The row copies use this rectangle as an offset into the planes without looking again, so one
  // that leaves the picture has to stop here.
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > width || y + h > height)
    throw std::runtime_error("HEIF: damaged: a clean aperture outside its picture");
  return {x, y, w, h};
}

// Gives the picture as coded, neither turned nor cropped: start_image() applies the crop itself
// and passes the orientation on as metadata. An undefined space and chroma leave the choice to the
// decoder.
HeifPicture decode(const heif_image_handle *handle, heif_colorspace space, heif_chroma chroma, bool to_8_bits,
                   const std::string &what) {
  std::unique_ptr<heif_decoding_options, Free> options(heif_decoding_options_alloc());
  options->ignore_transformations = 1;  // kept as they are, and written again
  options->convert_hdr_to_8bit = to_8_bits;
  heif_image *image = nullptr;
  check(heif_decode_image(handle, &image, space, chroma, options.get()), what);
  return HeifPicture(image);
}

std::string metadata_bytes(const heif_image_handle *h, heif_item_id id) {
  std::string bytes(heif_image_handle_get_metadata_size(h, id), '\0');
  check(heif_image_handle_get_metadata(h, id, bytes.data()), "its metadata cannot be read");
  return bytes;
}

// EXIF in HEIF: the offset of its TIFF header, then the bytes before it and the structure.
std::string exif_of(const std::string &block) {
  if (block.size() < 4) return {};
  const uint32_t offset = uint32_t(uint8_t(block[0])) << 24 | uint32_t(uint8_t(block[1])) << 16 |
                          uint32_t(uint8_t(block[2])) << 8 | uint8_t(block[3]);
  // A block that starts with 00 00 00 06 and then "Exif" and two zeros has an offset of 6, so 10
  // bytes are skipped. An offset past the end gives an empty string, which reads as no EXIF, not
  // as an error.
  return offset < block.size() - 4 ? block.substr(4 + offset) : std::string();
}

// 10 bits give 1023.
constexpr int max_of(int bits) { return (1 << bits) - 1; }

class HeifReader final : public PictureReader {
 public:
  HeifReader(const PictureSource &source, bool planes, bool alpha_planes)
      : boxes_(read_heif_boxes(source)), want_planes_(planes), alpha_planes_(alpha_planes) {
    init_libheif();
    ctx_.reset(heif_context_alloc());
    if (!ctx_) throw std::bad_alloc();
    source_.source = source;
    // Bytes in memory are read where they lie, without a copy, so they must outlive ctx_.
    // Otherwise libheif comes back through source_ whenever it needs more of the file.
    if (source.bytes)
      check(heif_context_read_from_memory_without_copy(ctx_.get(), source.bytes->data(), source.bytes->size(), nullptr),
            "cannot be read");
    else
      check(heif_context_read_from_reader(ctx_.get(), &reader_functions, &source_, nullptr), "cannot be read");
    const int n = heif_context_get_number_of_top_level_images(ctx_.get());
    if (n < 1) throw std::runtime_error("HEIF: no picture in the file");
    ids_.resize(size_t(n));
    heif_context_get_list_of_top_level_image_IDs(ctx_.get(), ids_.data(), n);
    // Kept to mark the primary page in its HeifImage, by which the writer makes the same page
    // primary again.
    check(heif_context_get_primary_image_ID(ctx_.get(), &primary_), "no primary picture");
    pages_ = n;
    start_image();
  }

  // header_ and warnings_ belong to the current page and are replaced here, so the caller must
  // have taken them before. Without a further page nothing changes.
  bool next_page() override {
    if (page_ + 1 >= pages_) return false;
    page_++;
    header_ = Image{};
    warnings_.clear();
    start_image();
    return true;
  }

  // Only for a page whose pixels came as planes: planes_ is used without a check. Successive calls
  // go down the picture by row_.
  void read_planes(const FrameView &to, int32_t rows) override {
    check_rows(rows);
    const VideoFormat &f = *planes_;
    const int bps = f.bytes_per_sample();
    copy_rows(heif_channel_Y, to.y, crop_.x, crop_.y + row_, f.width, rows, bps);
    if (!f.grey) {
      // The chroma rows that cover these luma rows, the end rounded up so that an odd last row
      // keeps its chroma. In 4:2:0, row_ 4 with 3 rows gives first 2 and end (4 + 3 + 1) >> 1 = 4,
      // which is two rows.
      const int32_t first = row_ >> f.log2_chroma_h, end = (row_ + rows + (1 << f.log2_chroma_h) - 1) >> f.log2_chroma_h;
      // The shifts lose nothing, as start_image() keeps planes only where the crop starts on a
      // whole chroma sample.
      const int32_t x = crop_.x >> f.log2_chroma_w, y = crop_.y >> f.log2_chroma_h;
      copy_rows(heif_channel_Cb, to.u, x, y + first, f.chroma_width(), end - first, bps);
      copy_rows(heif_channel_Cr, to.v, x, y + first, f.chroma_width(), end - first, bps);
    }
    row_ += rows;
  }

  // Gives four values a pixel whatever the picture holds: 0 to 255 where it has 8 bits, 0 to 65535
  // where it has more.
  void read_rows(uint16_t *rgba, int32_t rows) override {
    check_rows(rows);
    int stride = 0;
    // The plane is the uncropped picture, so crop_ is added to both the row and the column below.
    const uint8_t *plane = heif_image_get_plane_readonly(image_.get(), heif_channel_interleaved, &stride);
    const int channels = alpha_ ? 4 : 3;
    const int max = max_of(bits_);
    for (int32_t r = 0; r < rows; r++, row_++) {
      const uint8_t *in = plane + ptrdiff_t(crop_.y + row_) * stride;
      uint16_t *out = rgba + size_t(r) * header_.width * 4;
      for (int32_t x = 0; x < header_.width; x++) {
        for (int c = 0; c < 4; c++) {
          if (c == 3 && !alpha_) {
            // A picture without alpha is opaque, at the top of the range its colours use.
            out[4 * x + 3] = bits_ > 8 ? 65535 : 255;
            continue;
          }
          const size_t at = size_t(crop_.x + x) * channels + c;
          if (bits_ > 8) {
            const unsigned v = in[2 * at] | in[2 * at + 1] << 8;  // little-endian, as asked for
            // Stretched to 16 bits and rounded: 512 of 10 bits gives (512 * 65535 + 511) / 1023 =
            // 32800. Unsigned arithmetic is needed, as the product can pass the range of int.
            out[4 * x + c] = uint16_t((v * 65535u + unsigned(max) / 2) / unsigned(max));
          } else {
            out[4 * x + c] = in[at];
          }
        }
        if (premultiplied_) {
          // colours stored multiplied by alpha: as they are, for the tint
          const uint32_t a = out[4 * x + 3], top = bits_ > 8 ? 65535 : 255;
          // Divides alpha out again: at 8 bits, a colour of 64 under alpha 128 gives (64 * 255 +
          // 64) / 128 = 128. Under alpha 0 no colour can be recovered and 0 is given; the minimum
          // catches a colour larger than its alpha.
          for (int c = 0; c < 3; c++) out[4 * x + c] = a ? uint16_t(std::min<uint32_t>(top, (out[4 * x + c] * top + a / 2) / a)) : 0;
        }
      }
    }
  }

  const AlphaPlane *alpha_plane() const override { return alpha_plane_ ? &*alpha_plane_ : nullptr; }

  Metadata finish() override { return header_.meta; }

 private:
  void check_rows(int32_t rows) const {
    if (row_ + rows > header_.height) throw std::logic_error("HEIF: more rows read than the picture has");
  }

  // x, y and width count samples of this plane, not of the luma, and bps is the bytes in each. The
  // two strides may differ, hence a copy row by row.
  void copy_rows(heif_channel channel, const PlaneView &to, int32_t x, int32_t y, int32_t width, int32_t rows, int bps) {
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image_.get(), channel, &stride);
    for (int32_t r = 0; r < rows; r++)
      std::memcpy(to.data + r * to.stride, plane + ptrdiff_t(y + r) * stride + ptrdiff_t(x) * bps, size_t(width) * bps);
  }

  // The picture's header, metadata and pixels: libheif decodes a picture at once.
  void start_image() {
    const heif_item_id id = ids_[size_t(page_)];
    heif_image_handle *h = nullptr;
    check(heif_context_get_image_handle(ctx_.get(), id, &h), "a picture cannot be read");
    handle_.reset(h);
    // The size it claims, before anything is decoded (libheif 1.15 writes
    // it turned where it writes a turn: the decoded picture's is the one
    // to go by afterwards).
    check_claims(h, id, source_.source.max_pixels);
    HeifImage info;
    info.primary = id == primary_;
    // Decoding ignores the transformations, so they are taken from the boxes: the orientation for
    // the writer, the crop for this reader.
    const auto t = boxes_.transforms.find(id);
    if (t != boxes_.transforms.end()) info.orientation = t->second.orientation;
    const std::optional<CleanAperture> clap = t != boxes_.transforms.end() ? t->second.crop : std::nullopt;
    auto crop_of = [&](const heif_image *image) {
      const int32_t w = heif_image_get_primary_width(image), h = heif_image_get_primary_height(image);
      check_geometry(w, h);
      return aperture(clap, w, h);
    };
    read_metadata(h, info);
    alpha_ = heif_image_handle_has_alpha_channel(h);
    const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(h);
    row_ = 0;
    planes_.reset();
    // alpha_plane_ points into image_, so it is cleared before the picture it points into is
    // freed.
    alpha_plane_.reset();
    image_.reset();
    const bool premultiplied = alpha_ && heif_image_handle_is_premultiplied_alpha(h);
    premultiplied_ = false;
    const auto stored = boxes_.chroma.find(id);
    // Premultiplied colours have to be divided by alpha, which read_rows() does on RGB samples, so
    // such a picture does not go by its planes. Nor does one with alpha unless the caller asked
    // for alpha planes.
    if (want_planes_ && (!alpha_ || alpha_planes_) && !premultiplied && stored != boxes_.chroma.end()) {
      // the planes as the codec stores them: libheif converts to whatever it is asked for. Grey is
      // taken as its decoder gives it: libde265 under libheif 1.15 gives 4:2:0 and cannot be asked for grey
      const int native = stored->second;
      image_ = decode(h, native == 400 ? heif_colorspace_undefined : heif_colorspace_YCbCr,
                      native == 400 ? heif_chroma_undefined : chroma_of(native), false, "the picture cannot be decoded");
      // The file's own colour record, read by read_metadata(), comes first; the decoded picture's
      // fills in where there is none.
      if (!info.nclx) {
        heif_color_profile_nclx *n = nullptr;
        if (heif_image_get_nclx_color_profile(image_.get(), &n).code == heif_error_Ok && n) info.nclx = nclx_of(*n);
        heif_nclx_color_profile_free(n);  // made even where libheif then reports an error
      }
      const Nclx nclx = info.nclx.value_or(Nclx{});
      crop_ = crop_of(image_.get());
      const heif_colorspace space = heif_image_get_colorspace(image_.get());
      // Asked of the decoded picture and not taken from `native`, because a grey one may have come
      // out as 4:2:0.
      const int chroma = chroma_number(heif_image_get_chroma_format(image_.get()));
      const int bits = heif_image_get_bits_per_pixel_range(image_.get(), heif_channel_Y);
      const int log2_w = chroma == 420 || chroma == 422 ? 1 : 0, log2_h = chroma == 420 ? 1 : 0;
      // A crop must start on a whole chroma sample. In 4:2:0, x = 3 gives 3 >> 1 << 1 = 2, which
      // is not 3, so that picture goes by RGB instead.
      const bool aligned = (crop_.x >> log2_w << log2_w) == crop_.x && (crop_.y >> log2_h << log2_h) == crop_.y;
      // Matrix 0 is the identity: such planes hold RGB and not YCbCr, and no YCbCr format
      // describes them.
      if ((space == heif_colorspace_YCbCr || space == heif_colorspace_monochrome) && nclx.matrix != 0 && aligned &&
          bits >= 8 && bits <= 16) {
        planes_ = planes_format(crop_.width, crop_.height, chroma, bits, nclx);
        info.bits = bits;
        info.chroma = chroma;
        if (alpha_) {
          int stride = 0;
          const uint8_t *a = heif_image_get_plane_readonly(image_.get(), heif_channel_Alpha, &stride);
          const int abits = heif_image_get_bits_per_pixel_range(image_.get(), heif_channel_Alpha);
          if (!a) throw std::runtime_error("HEIF: its alpha cannot be decoded");
          // Moved to the first sample of the crop, two bytes a sample above 8 bits. It borrows
          // image_'s memory and is good until the next page is started.
          alpha_plane_ = AlphaPlane{a + ptrdiff_t(crop_.y) * stride + ptrdiff_t(crop_.x) * (abits > 8 ? 2 : 1), stride,
                                    crop_.width, crop_.height, abits};
          info.alpha_plane = true;
        }
      } else {
        // Planes that cannot be used are given up, and the empty image_ leads to the RGB decoding
        // below, a second decoding of the same picture.
        image_.reset();
      }
    }
    if (!image_) {
      // RGB samples, as libheif converts them (its matrix and range), 8 bits or 16 a sample
      bits_ = luma_bits > 8 ? luma_bits : 8;
      const heif_chroma interleaved = bits_ > 8 ? (alpha_ ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                                : (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
      image_ = decode(h, heif_colorspace_RGB, interleaved, false, "the picture cannot be decoded");
      crop_ = crop_of(image_.get());
      // The depth libheif really gave, by which read_rows() scales. info.bits keeps the stored
      // depth, so that the writer can return to it.
      bits_ = heif_image_get_bits_per_pixel_range(image_.get(), heif_channel_interleaved);
      info.bits = std::max(luma_bits, 8);
      premultiplied_ = premultiplied;
      info.premultiplied = premultiplied;
    }
    Image &hd = header_;
    // an AV1 picture coded losslessly, as its frame header alone tells, stays so
    if (boxes_.av1.count(id)) hd.lossless = av1_lossless(item_data(source_.source, boxes_, id, 1 << 16)).value_or(false);
    hd.width = crop_.width;
    hd.height = crop_.height;
    hd.has_alpha = alpha_;
    // The range the caller's samples use, not the stored depth: 10 and 12 bits both count as 16.
    hd.depth = (planes_ ? planes_->bits : bits_) > 8 ? 16 : 8;
    hd.meta.heif = std::move(info);
  }

  // The sizes a picture claims before it is decoded: its ispe, and a grid's or an overlay's own.
  void check_claims(const heif_image_handle *h, heif_item_id id, int64_t max_pixels) const {
    check_geometry(heif_image_handle_get_ispe_width(h), heif_image_handle_get_ispe_height(h));
    check_claimed_size(heif_image_handle_get_ispe_width(h), heif_image_handle_get_ispe_height(h), max_pixels);
    // A derived picture states a size in its own data besides the ispe, and the two need not
    // agree, so both are checked.
    if (const auto size = derived_size(source_.source, boxes_, id)) {
      check_geometry(size->first, size->second);
      check_claimed_size(size->first, size->second, max_pixels);
    }
  }

  void read_metadata(const heif_image_handle *h, HeifImage &info) {
    Metadata &m = header_.meta;
    heif_color_profile_nclx *n = nullptr;
    if (heif_image_handle_get_nclx_color_profile(h, &n).code == heif_error_Ok && n) info.nclx = nclx_of(*n);
    heif_nclx_color_profile_free(n);  // made even where libheif then reports an error
    const size_t icc = heif_image_handle_get_raw_color_profile_size(h);
    if (icc > 0) {
      m.icc.resize(icc);
      check(heif_image_handle_get_raw_color_profile(h, m.icc.data()), "its ICC profile cannot be read");
    }
    const int blocks = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
    // A negative count would become a huge size_t, so it is taken as none.
    std::vector<heif_item_id> ids(size_t(std::max(blocks, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), blocks);
    for (heif_item_id id : ids) {
      const std::string type = heif_image_handle_get_metadata_type(h, id);
      // This may be null, from which no std::string can be made.
      const char *content = heif_image_handle_get_metadata_content_type(h, id);
      const std::string content_type = content ? content : "";
      std::string bytes = metadata_bytes(h, id);
      // The first EXIF and the first XMP become the picture's own. A second of either joins the
      // other blocks with its bytes untouched, and end_page() writes it back as it was.
      if (type == "Exif" && m.exif.empty())
        m.exif = exif_of(bytes);
      else if (type == "mime" && content_type == "application/rdf+xml" && m.xmp.empty())
        m.xmp = std::move(bytes);
      else
        info.blocks.push_back({type, content_type, std::move(bytes)});
    }
    const int thumbnails = heif_image_handle_get_number_of_thumbnails(h);
    std::vector<heif_item_id> thumbs(size_t(std::max(thumbnails, 0)));
    heif_image_handle_get_list_of_thumbnail_IDs(h, thumbs.data(), thumbnails);
    for (heif_item_id id : thumbs) {
      // A thumbnail that is too large costs only itself and leaves a warning; another kind of
      // error in it ends the reading of the page.
      try {
        info.thumbnails.push_back(thumbnail(h, id));
      } catch (const PictureTooLarge &e) {
        warnings_.push_back("its thumbnail claims " + std::to_string(e.width) + "x" + std::to_string(e.height) +
                            " pixels, more than the " + std::to_string(e.limit / 1000000) +
                            " megapixels a thumbnail may have: not kept");
      }
    }
    if (heif_image_handle_get_number_of_depth_images(h) > 0)
      warnings_.push_back("its depth image is not kept: libheif 1.15 cannot write one");
    // Alpha and depth are auxiliary images to libheif as well. Alpha is kept and depth has its
    // warning above, so neither is to be listed here.
    const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
    const int aux = heif_image_handle_get_number_of_auxiliary_images(h, filter);
    std::vector<heif_item_id> auxes(size_t(std::max(aux, 0)));
    heif_image_handle_get_list_of_auxiliary_image_IDs(h, filter, auxes.data(), aux);
    for (heif_item_id id : auxes) {
      heif_image_handle *a = nullptr;
      std::string type = "of unknown type";
      // The warning is given even if the handle or the type cannot be had; it then says "of
      // unknown type".
      if (heif_image_handle_get_auxiliary_image_handle(h, id, &a).code == heif_error_Ok) {
        const char *t = nullptr;
        if (heif_image_handle_get_auxiliary_type(a, &t).code == heif_error_Ok && t) type = std::string("'") + t + "'";
        // `type` holds its own copy by now, so libheif's string can be given back.
        heif_image_handle_free_auxiliary_types(a, &t);
        heif_image_handle_release(a);
      }
      warnings_.push_back("its auxiliary image " + type + " is not kept: libheif 1.15 cannot write one");
    }
  }

  // Decoded at once to 8-bit RGBA in memory, since the writer encodes it anew. Its orientation is
  // kept beside it and not applied to the pixels.
  Image thumbnail(const heif_image_handle *master, heif_item_id id) {
    heif_image_handle *t = nullptr;
    check(heif_image_handle_get_thumbnail(master, id, &t), "a thumbnail cannot be read");
    const Handle handle(t);
    check_claims(t, id, thumbnail_max_pixels);
    Image thumb;
    thumb.has_alpha = heif_image_handle_has_alpha_channel(t);
    const HeifPicture image = decode(t, heif_colorspace_RGB,
                                     thumb.has_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, true,
                                     "a thumbnail cannot be decoded");
    thumb.width = heif_image_get_primary_width(image.get());  // as decoded: its claims are only claims
    thumb.height = heif_image_get_primary_height(image.get());
    check_geometry(thumb.width, thumb.height);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int channels = thumb.has_alpha ? 4 : 3;
    thumb.rgba.resize(size_t(thumb.width) * thumb.height * 4);
    // libheif's rows lie `stride` bytes apart with 3 or 4 samples a pixel; rgba has 4 and no gaps,
    // so a missing alpha is filled with 255.
    for (int32_t y = 0; y < thumb.height; y++)
      for (int32_t x = 0; x < thumb.width; x++)
        for (int c = 0; c < 4; c++)
          thumb.rgba[(size_t(y) * thumb.width + x) * 4 + c] =
              c < channels ? plane[ptrdiff_t(y) * stride + x * channels + c] : 255;
    HeifImage info;
    if (const auto at = boxes_.transforms.find(id); at != boxes_.transforms.end()) info.orientation = at->second.orientation;
    thumb.meta.heif = std::move(info);
    return thumb;
  }

  HeifBoxes boxes_;
  SourceReader source_;  // before ctx_, which reads through it until freed
  Context ctx_;
  bool want_planes_, alpha_planes_;
  std::vector<heif_item_id> ids_;
  heif_item_id primary_ = 0;
  Handle handle_;
  HeifPicture image_;
  // The part of image_ that is shown, in luma samples; rows and columns given to the caller count
  // from its corner.
  Rect crop_;
  bool alpha_ = false, premultiplied_ = false;
  int bits_ = 8;  // of the RGB samples
  std::optional<AlphaPlane> alpha_plane_;
  // The next row to be read, counted from the top of the crop.
  int32_t row_ = 0;
};

// libheif's writer callback: the bytes to the sink; its error kept to be thrown again.
struct SinkWriter {
  ByteSink sink;
  std::exception_ptr error;
  static heif_error write(heif_context *, const void *data, size_t size, void *user) {
    auto *w = static_cast<SinkWriter *>(user);
    try {
      w->sink(static_cast<const unsigned char *>(data), size);
    } catch (...) {
      // As in SourceReader, no exception may pass through libheif. The error returned here stops
      // its writing, and finish() then throws the kept exception.
      w->error = std::current_exception();
      return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "the output cannot be written"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
  }
};

// libaom 3.6 as libheif 1.15 drives it aborts on 10-bit AV1 (libheif's issue 788): 12 bits hold the same samples.
bool av1_ten_bits_broken() { return heif_get_version_number_major() == 1 && heif_get_version_number_minor() < 16; }

// Call order for a page: its rows or planes from the top, take_alpha() where alpha comes as a
// plane, then next_page() or finish(). `dropped` is held by reference and may grow with later
// pages, so it must outlive the writer.
class HeifWriter final : public PictureWriter {
 public:
  HeifWriter(const Image &header, const CodedOptions &options, bool av1, ByteSink sink, std::vector<std::string> &dropped)
      : options_(options), av1_(av1), dropped_(dropped) {
    init_libheif();
    writer_.sink = std::move(sink);
    ctx_.reset(heif_context_alloc());
    if (!ctx_) throw std::bad_alloc();
    heif_encoder *e = nullptr;
    check(heif_context_get_encoder_for_format(ctx_.get(), av1 ? heif_compression_AV1 : heif_compression_HEVC, &e),
          av1 ? "no AV1 encoder" : "no HEVC encoder");
    encoder_.reset(e);
    if (av1) {
      // 0 threads become 1, and 32 become 16.
      heif_encoder_set_parameter_integer(e, "threads", std::clamp(options.threads, 1, 16));
      heif_encoder_set_parameter_boolean(e, "lossless-alpha", 1);  // alpha passes through: it is coded as it came
    }
    begin(header);
  }

  void write_rows(const uint16_t *rgba, int32_t rows) override {
    check_rows(rows);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image_.get(), heif_channel_interleaved, &stride);
    const int channels = alpha_ ? 4 : 3, max = max_of(bits_);
    for (int32_t r = 0; r < rows; r++, row_++) {
      // The input has four samples a pixel even without alpha; the fourth is then passed over, as
      // `channels` is 3.
      const uint16_t *in = rgba + size_t(r) * width_ * 4;
      uint8_t *out = plane + ptrdiff_t(row_) * stride;
      for (int32_t x = 0; x < width_; x++)
        for (int c = 0; c < channels; c++) {
          const uint32_t top = depth_ == 16 ? 65535 : 255;
          // Puts alpha back into colours that read_rows() had divided by it: at 8 bits, 128 under
          // alpha 128 gives (128 * 128 + 127) / 255 = 64, the value stored before.
          const uint32_t v = premultiplied_ && c < 3 ? (in[4 * x + c] * in[4 * x + 3] + top / 2) / top : in[4 * x + c];
          if (bits_ > 8) {
            // Rounded to the stored depth, undoing the stretch in read_rows(): 32800 goes to
            // (32800 * 1023 + 32767) / 65535 = 512 at 10 bits.
            const uint32_t s = depth_ == 16 ? (v * uint32_t(max) + 32767) / 65535 : (v * uint32_t(max) + 127) / 255;
            // Low byte first, as the _LE layouts chosen in begin() require on any machine.
            out[2 * (x * channels + c)] = uint8_t(s);
            out[2 * (x * channels + c) + 1] = uint8_t(s >> 8);
          } else {
            out[x * channels + c] = uint8_t(depth_ == 16 ? (v * 255 + 32767) / 65535 : v);
          }
        }
    }
  }

  void write_planes(const FrameView &from, int32_t rows) override {
    check_rows(rows);
    const VideoFormat &f = *planes_;
    const int bps = f.bytes_per_sample();
    copy_rows(heif_channel_Y, from.y, row_, f.width, rows, bps);
    // `from` starts at chroma row `first`. When a call ends on an odd row, the next one copies the
    // shared chroma row again: in 4:2:0, rows 0 to 2 cover chroma rows 0 and 1, and row 3 starts
    // at chroma row 1.
    const int32_t first = row_ >> f.log2_chroma_h, end = (row_ + rows + (1 << f.log2_chroma_h) - 1) >> f.log2_chroma_h;
    copy_rows(heif_channel_Cb, from.u, first, f.chroma_width(), end - first, bps);
    copy_rows(heif_channel_Cr, from.v, first, f.chroma_width(), end - first, bps);
    row_ += rows;
  }

  bool take_alpha(const AlphaPlane &a) override {
    // False means that nothing was changed: the picture is being written as RGB, or the plane is
    // not of its size.
    if (!planes_ || a.width != width_ || a.height != height_) return false;
    check(heif_image_add_plane(image_.get(), heif_channel_Alpha, a.width, a.height, a.bits), "the alpha plane");
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image_.get(), heif_channel_Alpha, &stride);
    for (int32_t y = 0; y < a.height; y++)
      std::memcpy(plane + ptrdiff_t(y) * stride, a.data + y * a.stride, size_t(a.width) * (a.bits > 8 ? 2 : 1));
    return true;
  }

  // The page before must be complete, as end_page() throws when rows are missing.
  void next_page(const Image &header) override {
    end_page();
    begin(header);
  }

  void finish() override {
    end_page();
    struct heif_writer w{1, SinkWriter::write};
    const heif_error e = heif_context_write(ctx_.get(), &w, &writer_);
    // Looked at before libheif's own error, because the sink's exception has the real reason and
    // libheif's only repeats that writing failed.
    if (writer_.error) std::rethrow_exception(writer_.error);
    check(e, "the file cannot be written");
  }

 private:
  void check_rows(int32_t rows) const {
    if (row_ + rows > height_) throw std::runtime_error("HEIF encoding: more rows than the picture has");
  }

  void copy_rows(heif_channel channel, const PlaneView &from, int32_t y, int32_t width, int32_t rows, int bps) {
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image_.get(), channel, &stride);
    for (int32_t r = 0; r < rows; r++)
      std::memcpy(plane + ptrdiff_t(y + r) * stride, from.data + r * from.stride, size_t(width) * bps);
  }

  // The bits a picture of `bits` is written with.
  int output_bits(int bits) {
    // 9 to 12 bits stay as they are, 16 becomes 12, and 8 or fewer become 8. begin() calls this
    // once a page, so the note below can be added once for each page.
    bits = bits > 8 ? std::min(bits, 12) : 8;
    if (av1_ && bits == 10 && av1_ten_bits_broken()) {
      dropped_.push_back("10-bit samples (written as 12-bit: libaom 3.6 under libheif 1.15 cannot write 10-bit AV1)");
      return 12;
    }
    return bits;
  }

  // A picture of the header's size to be filled: the YCbCr planes it
  // stores (a HEIF's own coding, else 4:2:0 or as --subsampling asks,
  // full-range BT.601, as a JPEG's), or RGB samples libheif converts.
  void begin(const Image &header) {
    name_not_held(header.meta, holds_exif | holds_icc | holds_xmp | holds_heif, dropped_);
    width_ = header.width;
    height_ = header.height;
    depth_ = header.depth;
    alpha_ = header.has_alpha;
    meta_ = header.meta;
    // an AVIF coded losslessly stays so; a lossless picture of another format (a PNG) becomes a lossy HEIF, as HEIFs are
    lossless_ = av1_ && header.lossless && header.meta.heif && header.meta.heif->bits != 0 && !options_.lossy;
    // Tells write_rows() to multiply by alpha again and end_page() to mark the picture so; the two
    // must go together.
    premultiplied_ = alpha_ && header.meta.heif && header.meta.heif->premultiplied;
    const HeifImage info = header.meta.heif.value_or(HeifImage{});
    // start_image() sets bits to 8 or more, so 0 means that the picture did not come from a HEIF.
    const bool from_heif = info.bits != 0;
    nclx_ = info.nclx.value_or(Nclx{});
    // A 16-bit picture of another format is stored with 10 bits, an 8-bit one with 8;
    // output_bits() may still change the number.
    const int stored_bits = from_heif ? info.bits : (depth_ == 16 ? 10 : 8);
    // A chroma of 0 means that the reader gave no planes, and the option decides. Grey is written
    // as 4:2:0, and other stored forms are kept.
    const int chroma = info.chroma == 0 ? options_.subsampling : info.chroma == 400 ? 420 : info.chroma;
    row_ = 0;
    heif_image *image = nullptr;
    planes_.reset();
    // alpha beside planes only where the reader gives it so
    if (options_.planes && nclx_.matrix != 0 && (!alpha_ || info.alpha_plane)) {
      if (!from_heif) nclx_.matrix = uint16_t(matrix_code(bt601)), nclx_.full_range = true;
      const int bits = output_bits(stored_bits);
      planes_ = planes_format(width_, height_, chroma, bits, nclx_);
      check(heif_image_create(width_, height_, heif_colorspace_YCbCr, chroma_of(chroma), &image), "a picture");
      // image_ takes the picture over before planes are added, as the checks that follow may
      // throw.
      image_.reset(image);
      const VideoFormat &f = *planes_;
      check(heif_image_add_plane(image, heif_channel_Y, width_, height_, bits), "a plane");
      check(heif_image_add_plane(image, heif_channel_Cb, f.chroma_width(), f.chroma_height(), bits), "a plane");
      check(heif_image_add_plane(image, heif_channel_Cr, f.chroma_width(), f.chroma_height(), bits), "a plane");
      // Kept for encode(), which has to name the subsampling to the encoder as well.
      chroma_ = chroma;
    } else {
      // Set on this path alone: bits_ serves write_rows(), while planes carry their depth in
      // planes_.
      bits_ = output_bits(stored_bits);
      const heif_chroma interleaved = bits_ > 8 ? (alpha_ ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                                : (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
      check(heif_image_create(width_, height_, heif_colorspace_RGB, interleaved, &image), "a picture");
      image_.reset(image);
      check(heif_image_add_plane(image, heif_channel_interleaved, width_, height_, bits_), "a plane");
      chroma_ = nclx_.matrix == 0 || lossless_ ? 444 : chroma;  // RGB as it is (the identity matrix) has no subsampling
    }
  }

  heif_error set_nclx(const Nclx &n) {
    std::unique_ptr<heif_color_profile_nclx, Free> nclx(heif_nclx_color_profile_alloc());
    heif_nclx_color_profile_set_color_primaries(nclx.get(), n.primaries);
    heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), n.transfer);
    heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), n.matrix);
    nclx->full_range_flag = n.full_range;
    return heif_image_set_nclx_color_profile(image_.get(), nclx.get());
  }

  heif_image_handle *encode(heif_image *image, int orientation, bool thumbnail) {
    heif_encoder *e = encoder_.get();
    // The picture and its thumbnails share one encoder, which keeps its settings between calls.
    // Both modes are therefore set anew each time, or the thumbnails of a lossless picture would
    // be lossless too.
    if (lossless_ && !thumbnail) {
      check(heif_encoder_set_lossless(e, 1), "lossless coding");
    } else {
      heif_encoder_set_lossless(e, 0);
      check(heif_encoder_set_lossy_quality(e, options_.quality), "the quality");
    }
    const std::string chroma = std::to_string(thumbnail ? 420 : chroma_);
    heif_encoder_set_parameter_string(e, "chroma", chroma.c_str());
    std::unique_ptr<heif_encoding_options, Free> options(heif_encoding_options_alloc());
    // Written as a transformation beside the coded pixels, which stay unturned just as the reader
    // gave them.
    options->image_orientation = heif_orientation(orientation);
    // A picture may have both an ICC profile and an nclx record; without this option libheif would
    // write only one of them.
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    heif_image_handle *handle = nullptr;
    check(heif_context_encode_image(ctx_.get(), image, e, options.get(), &handle), "encoding");
    return handle;
  }

  void end_page() {
    // No picture is open, as after a page that has been encoded already.
    if (!image_) return;
    // Rows that were not written would otherwise be encoded with whatever the new plane held.
    if (row_ != height_) throw std::runtime_error("HEIF encoding: the picture ended early");
    const HeifImage info = meta_.heif.value_or(HeifImage{});
    // The colour records must be on the image before it is encoded, since they are written from
    // it. EXIF, XMP and the other blocks hang on the handle that encoding returns, so they come
    // after.
    check(set_nclx(nclx_), "the colour record");
    if (premultiplied_) heif_image_set_premultiplied_alpha(image_.get(), 1);
    if (!meta_.icc.empty())
      check(heif_image_set_raw_color_profile(image_.get(), "prof", meta_.icc.data(), meta_.icc.size()), "the ICC profile");
    const Handle handle(encode(image_.get(), info.orientation, false));
    // The samples are coded by now, so their memory goes before the thumbnails are made.
    image_.reset();
    heif_context *ctx = ctx_.get();
    if (!meta_.exif.empty()) {
      // The length is given because the literal has zeros in it, at the first of which a plain C
      // string would end.
      const std::string exif = std::string("Exif\0\0", 6) + meta_.exif;  // as cameras write it
      check(heif_context_add_exif_metadata(ctx, handle.get(), exif.data(), int(exif.size())), "EXIF");
    }
    if (!meta_.xmp.empty()) check(heif_context_add_XMP_metadata(ctx, handle.get(), meta_.xmp.data(), int(meta_.xmp.size())), "XMP");
    for (const HeifBlock &b : info.blocks)
      check(heif_context_add_generic_metadata(ctx, handle.get(), b.data.data(), int(b.data.size()), b.type.c_str(),
                                              b.content_type.empty() ? nullptr : b.content_type.c_str()),
            "metadata '" + b.type + "'");
    for (const Image &t : info.thumbnails) {
      heif_image *thumb = nullptr;
      check(heif_image_create(t.width, t.height, heif_colorspace_RGB,
                              t.has_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &thumb),
            "a thumbnail");
      // Takes the thumbnail over, so that it is freed at the end of the round and also when a
      // check() throws.
      const HeifPicture picture(thumb);
      check(heif_image_add_plane(thumb, heif_channel_interleaved, t.width, t.height, 8), "a thumbnail");
      int stride = 0;
      uint8_t *plane = heif_image_get_plane(thumb, heif_channel_interleaved, &stride);
      const int channels = t.has_alpha ? 4 : 3;
      for (int32_t y = 0; y < t.height; y++)
        for (int32_t x = 0; x < t.width; x++)
          for (int c = 0; c < channels; c++)
            plane[ptrdiff_t(y) * stride + x * channels + c] = uint8_t(t.rgba[(size_t(y) * t.width + x) * 4 + c]);
      // Coded lossy and in 4:2:0 whatever the picture uses. Orientation 1 is upright, for a
      // thumbnail that brings no record of its own.
      const Handle th(encode(thumb, t.meta.heif ? t.meta.heif->orientation : 1, true));
      // libheif 1.15 hands its two handles on to its own assign_thumbnail the
      // other way round (its issue 93 renamed the parameters, not the call)
      check(heif_context_assign_thumbnail(ctx, th.get(), handle.get()), "a thumbnail");
    }
    // The first page marked as primary is taken and later marks are passed over. Where no page has
    // the mark, no choice is made here and libheif's own stands.
    if (info.primary && !primary_set_) {
      check(heif_context_set_primary_image(ctx, handle.get()), "the primary picture");
      primary_set_ = true;
    }
  }

  CodedOptions options_;
  bool av1_;
  std::vector<std::string> &dropped_;
  SinkWriter writer_;
  // Declared before the encoder and the picture, so that it is freed after them.
  Context ctx_;
  std::unique_ptr<heif_encoder, Free> encoder_;
  HeifPicture image_;
  Metadata meta_;
  Nclx nclx_;
  // row_ is the next row to be filled; end_page() wants it equal to height_.
  int32_t width_ = 0, height_ = 0, row_ = 0;
  int depth_ = 8, bits_ = 8, chroma_ = 420;
  bool alpha_ = false, lossless_ = false, primary_set_ = false, premultiplied_ = false;
};

}  // namespace

std::unique_ptr<PictureReader> open_heif(const PictureSource &source, bool planes, bool alpha_planes) {
  return std::make_unique<HeifReader>(source, planes, alpha_planes);
}

std::unique_ptr<PictureWriter> heif_writer(const Image &header, const CodedOptions &options, bool av1, ByteSink sink,
                                           std::vector<std::string> &dropped) {
  return std::make_unique<HeifWriter>(header, options, av1, std::move(sink), dropped);
}

}  // namespace morvane
