/*
 * Decodes PNG and JPEG bytes into one in-memory form, RGBA in 16-bit slots with a depth of 8 or
 * 16, and encodes that form back. decode_image picks the decoder from the leading bytes, and both
 * decoders check the dimensions and the file's length before they allocate pixels. Between
 * decoding and encoding, image_to_yc and yc_to_image carry ranges of rows to and from the host's
 * YC pixels. Failures are thrown as std::runtime_error, while the library handles are released by
 * their smart pointers.
 */
#include "image.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "color.h"

namespace morvane {
namespace {

const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct SpngDeleter {
  void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Spng = std::unique_ptr<spng_ctx, SpngDeleter>;

// The TurboJPEG handle is a plain void pointer, which unique_ptr cannot delete by itself.
struct TjDeleter {
  void operator()(void *handle) const { tjDestroy(handle); }
};
using Tj = std::unique_ptr<void, TjDeleter>;

// libspng returns 0 for success; `what` names the failing step in the message.
void spng_check(int rc, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string("PNG ") + what + ": " + spng_strerror(rc));
}

// The order matters: header, dimensions, then the length test, and only then the allocation, so
// that a small file claiming a huge picture costs no memory.
Image decode_png(const std::string &bytes) {
  Spng ctx(spng_ctx_new(0));
  if (!ctx) throw std::runtime_error("out of memory");
  // Applies to critical and ancillary chunks alike: a damaged tRNS fails the decode instead of
  // being dropped, which would silently change the alpha.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_check(spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()), "is unreadable");
  spng_ihdr ihdr;
  spng_check(spng_get_ihdr(ctx.get(), &ihdr), "header");
  check_geometry(ihdr.width, ihdr.height);
  if (ihdr.bit_depth > 16) throw std::runtime_error("unsupported bit depth");
  // Deflate packs at most 1032 bytes into one: a file shorter than that
  // allows is cut short, and is refused before its picture is allocated.
  static const int channels_of[7] = {1, 0, 3, 1, 2, 0, 4};
  // Bits are rounded up to whole bytes, plus one for the row's filter type. An RGB picture of
  // 1920x1080 at 8 bits has 5761 bytes a row, 6221880 in all, so a file under 6025 bytes is
  // refused below.
  const int64_t row_bytes = (int64_t{ihdr.width} * channels_of[ihdr.color_type % 7] * ihdr.bit_depth + 7) / 8 + 1;
  if (row_bytes * ihdr.height > static_cast<int64_t>(bytes.size()) * 1032 + 4096)
    throw std::runtime_error("truncated: too short for a " + std::to_string(ihdr.width) + "x" +
                             std::to_string(ihdr.height) + " picture");
  Image image;
  image.width = static_cast<int32_t>(ihdr.width);
  image.height = static_cast<int32_t>(ihdr.height);
  // Depths of 1, 2 and 4 bits are expanded to 8 by the RGBA8 decode.
  image.depth = ihdr.bit_depth == 16 ? 16 : 8;
  spng_trns trns;
  // Palette, grey and RGB pictures have transparency too when a tRNS chunk is present;
  // SPNG_DECODE_TRNS then turns it into alpha.
  image.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                    ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                    spng_get_trns(ctx.get(), &trns) == 0;
  const size_t samples = static_cast<size_t>(image.width) * image.height * 4;
  image.rgba.resize(samples);
  if (image.depth == 16) {
    spng_check(spng_decode_image(ctx.get(), image.rgba.data(), samples * 2, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS),
               "data");
    // libspng hands 16-bit samples over in the file's big-endian order
    for (uint16_t &v : image.rgba) {
      const auto *b = reinterpret_cast<const uint8_t *>(&v);
      v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
  } else {
    // The slots of `rgba` are 16 bits wide, so bytes need a buffer of their own first. They are
    // widened, not scaled: 255 stays 255, and image.depth tells the range.
    std::vector<uint8_t> rgba8(samples);
    spng_check(spng_decode_image(ctx.get(), rgba8.data(), samples, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), "data");
    std::copy(rgba8.begin(), rgba8.end(), image.rgba.begin());
  }
  return image;
}

// Same order as for PNG: header, dimensions, length, then allocation. The length test allows 4096
// pixels a byte, so a 4000x3000 picture needs a file of at least 2930 bytes.
Image decode_jpeg(const std::string &bytes) {
  Tj tj(tjInitDecompress());
  if (!tj) throw std::runtime_error("out of memory");
  int width, height, subsampling, colorspace;
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    throw std::runtime_error(std::string("JPEG header: ") + tjGetErrorStr2(tj.get()));
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
    throw std::runtime_error("unsupported JPEG colour space (CMYK)");
  check_geometry(width, height);
  // Even a picture of one flat colour takes some bits per 8x8 block.
  if (int64_t{width} * height > static_cast<int64_t>(bytes.size()) * 4096)
    throw std::runtime_error("truncated: too short for a " + std::to_string(width) + "x" + std::to_string(height) +
                             " picture");
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  // TurboJPEG treats some damage, such as missing data at the end, as a warning and fills in the
  // rest; STOPONWARNING makes that an error. The 0 is the pitch and means rows without padding.
  if (tjDecompress2(tj.get(), data, bytes.size(), rgb.data(), width, 0, height, TJPF_RGB,
                    TJFLAG_STOPONWARNING | TJFLAG_ACCURATEDCT) != 0)
    throw std::runtime_error(std::string("JPEG data: ") + tjGetErrorStr2(tj.get()));
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; i++) {
    image.rgba[4 * i + 0] = rgb[3 * i + 0];
    image.rgba[4 * i + 1] = rgb[3 * i + 1];
    image.rgba[4 * i + 2] = rgb[3 * i + 2];
    // JPEG has no alpha, so each pixel is opaque on the 8-bit scale.
    image.rgba[4 * i + 3] = 255;
  }
  return image;
}

}  // namespace

// Throws unless six times the pixel count fits in 32 signed bits, which allows 357913941 pixels:
// 18918x18918 passes, 18919x18919 does not. Each side is tested first, so the 64-bit product
// cannot overflow.
void check_geometry(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) throw std::runtime_error("empty picture");
  if (width > INT32_MAX || height > INT32_MAX || width * height > INT32_MAX / 6)
    throw std::runtime_error("picture " + std::to_string(width) + "x" + std::to_string(height) +
                             " is too large for the host's 32-bit sizes");
}

// On false, `format` is left unset. The length is tested before the bytes are touched.
bool sniff_format(const std::string &bytes, ImageFormat &format) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0) {
    format = ImageFormat::png;
    return true;
  }
  // Plain char may be signed, in which case 0xFF would read as -1 and not match without the casts.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    format = ImageFormat::jpeg;
    return true;
  }
  return false;
}

// Looks at the name only, not at the contents. "PHOTO.JPG" gives ".jpg"; a path without a dot
// gives an empty extension and false.
bool format_from_name(const std::string &path, ImageFormat &format) {
  std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
  // tolower is undefined for negative values, hence the unsigned char parameter for names beyond
  // ASCII.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".png") {
    format = ImageFormat::png;
    return true;
  }
  if (ext == ".jpg" || ext == ".jpeg") {
    format = ImageFormat::jpeg;
    return true;
  }
  return false;
}

// The contents decide, so a JPEG named .png still decodes.
Image decode_image(const std::string &bytes) {
  ImageFormat format;
  if (!sniff_format(bytes, format)) throw std::runtime_error("not a PNG or JPEG file");
  return format == ImageFormat::png ? decode_png(bytes) : decode_jpeg(bytes);
}

std::string encode_png(const Image &image) {
  Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::runtime_error("out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // One filter for every row: the encoder's trial of all five per row takes
  // more time than the deflate itself, for files a few per cent smaller.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  // Zeroed first, so the compression, filter and interlace fields are 0, the last meaning no
  // interlacing.
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width);
  ihdr.height = static_cast<uint32_t>(image.height);
  ihdr.bit_depth = static_cast<uint8_t>(image.depth);
  ihdr.color_type = image.has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_check(spng_set_ihdr(ctx.get(), &ihdr), "header");
  // Must agree with the colour type above, since the encoder expects exactly the buffer size that
  // the header implies. Without has_alpha the fourth sample is left out.
  const int channels = image.has_alpha ? 4 : 3;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  const int bytes_per_sample = image.depth / 8;
  std::vector<uint8_t> raw(pixels * channels * bytes_per_sample);
  size_t o = 0;
  for (size_t i = 0; i < pixels; i++) {
    for (int c = 0; c < channels; c++) {
      const uint16_t v = image.rgba[4 * i + c];
      if (bytes_per_sample == 2) raw[o++] = static_cast<uint8_t>(v >> 8);  // PNG is big-endian
      raw[o++] = static_cast<uint8_t>(v);
    }
  }
  // FINALIZE also writes the closing chunk, without which the buffer would not be a complete PNG.
  spng_check(spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "encoding");
  size_t size;
  int rc;
  // The buffer now belongs to the caller and not to the context, so it is copied into the string
  // and released with free.
  void *png = spng_get_png_buffer(ctx.get(), &size, &rc);
  spng_check(rc, "encoding");
  std::string out(static_cast<char *>(png), size);
  std::free(png);
  return out;
}

std::string encode_jpeg(const Image &image, int quality) {
  Tj tj(tjInitCompress());
  if (!tj) throw std::runtime_error("out of memory");
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  // Keeps the high byte of 16-bit samples, without rounding: 65535 becomes 255 and 32768 becomes
  // 128. Alpha is dropped.
  const int shift = image.depth == 16 ? 8 : 0;
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; i++)
    for (int c = 0; c < 3; c++) rgb[3 * i + c] = static_cast<uint8_t>(image.rgba[4 * i + c] >> shift);
  // A null pointer with size 0 has TurboJPEG allocate the output itself, so it must be released
  // with tjFree.
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                  quality, TJFLAG_ACCURATEDCT) != 0)
    throw std::runtime_error(std::string("JPEG encoding: ") + tjGetErrorStr2(tj.get()));
  std::string out(reinterpret_cast<char *>(jpeg), size);
  tjFree(jpeg);
  return out;
}

// `yc` is the whole picture's buffer, not the band's: in a picture 100 wide, row 2 starts at index
// 200. Calls on separate rows write separate pixels and share no changing state, so bands can run
// on different threads.
void image_to_yc(const Image &image, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const ColorModel model(image.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * image.width;
  const size_t end = static_cast<size_t>(row_end) * image.width;
  for (size_t i = begin; i < end; i++) {
    const uint16_t *s = &image.rgba[4 * i];
    yc[i] = model.to_yc({s[0], s[1], s[2]});
  }
}

// The inverse of image_to_yc, with the same indexing; image.depth must not change between the two,
// as it sets the model's white level. The fourth sample is not written, so the alpha stays as
// decoded.
void yc_to_image(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Image &image) {
  const ColorModel model(image.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * image.width;
  const size_t end = static_cast<size_t>(row_end) * image.width;
  for (size_t i = begin; i < end; i++) {
    const Rgb c = model.to_rgb(yc[i]);
    uint16_t *s = &image.rgba[4 * i];
    // The casts do not clamp; they rely on to_rgb staying within the range given to the model.
    s[0] = static_cast<uint16_t>(c.r);
    s[1] = static_cast<uint16_t>(c.g);
    s[2] = static_cast<uint16_t>(c.b);
  }
}

}  // namespace morvane
