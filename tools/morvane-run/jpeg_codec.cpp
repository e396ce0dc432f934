/*
 * Turns JPEG bytes in memory into RGBA samples plus metadata, and such an image back into JPEG
 * bytes, through libjpeg. Each direction owns its libjpeg state in a struct whose destructor
 * releases it, and sets a jump point before the calls that may fail, so a libjpeg error or warning
 * comes out as std::runtime_error. Decoding saves the markers, reads the header, refuses what it
 * cannot handle, and only then allocates the picture and reads it row by row. Encoding fixes the
 * parameters, starts, writes the metadata markers, then the rows, and collects the names of
 * metadata it could not carry.
 */
#include "jpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace morvane {
namespace {

const char exif_id[] = "Exif\0";  // with the string's own NUL: "Exif\0\0"
// sizeof counts the closing NUL of this and the next identifier, and that NUL is part of the
// marker's signature.
const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";
const char photoshop_id[] = "Photoshop 3.0";
// The marker's 16-bit length field counts its own two bytes: 65535 - 2.
constexpr size_t marker_max = 65533;  // bytes of data in one APP or COM marker

// libjpeg reports errors through error_exit, which must not return: it
// jumps back to the setjmp of the call that is running. Warnings count as
// errors, so that a damaged file is refused rather than shown grey.
struct ErrorManager {
  // Must stay the first member: error_exit casts the jpeg_error_mgr pointer back to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto *e = reinterpret_cast<ErrorManager *>(cinfo->err);
  cinfo->err->format_message(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Negative levels are warnings; the others are trace messages and are ignored.
void emit_message(j_common_ptr cinfo, int level) {
  if (level < 0) error_exit(cinfo);
}

// jpeg_std_error fills in the whole table, so the two replacements have to come after it.
void init_errors(ErrorManager &e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = error_exit;
  e.mgr.emit_message = emit_message;
  e.message[0] = '\0';
}

// Must not be copied or moved: cinfo.err points into the object itself.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors;
  Decompressor() {
    init_errors(errors);
    // Set before the create call, which keeps this pointer while it clears the rest of cinfo.
    cinfo.err = &errors.mgr;
    jpeg_create_decompress(&cinfo);
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager errors;
  // Allocated by libjpeg with malloc, hence std::free and not delete.
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  Compressor() {
    init_errors(errors);
    cinfo.err = &errors.mgr;
    jpeg_create_compress(&cinfo);
  }
  ~Compressor() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool starts_with(const jpeg_marker_struct *m, const char *id, size_t id_size) {
  return m->data_length >= id_size && std::memcmp(m->data, id, id_size) == 0;
}

std::string after(const jpeg_marker_struct *m, size_t id_size) {
  return std::string(reinterpret_cast<const char *>(m->data) + id_size, m->data_length - id_size);
}

// Needs the markers saved before the header was read. The first EXIF and the first XMP marker win;
// Photoshop segments are joined in file order, since one block may be split over several; each
// comment is kept apart.
void read_markers(jpeg_decompress_struct &cinfo, Metadata &meta) {
  for (const jpeg_marker_struct *m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && starts_with(m, exif_id, sizeof exif_id) && meta.exif.empty())
      meta.exif = after(m, sizeof exif_id);
    else if (m->marker == JPEG_APP0 + 1 && starts_with(m, xmp_id, sizeof xmp_id) && meta.xmp.empty())
      meta.xmp = after(m, sizeof xmp_id);
    else if (m->marker == JPEG_APP0 + 13 && starts_with(m, photoshop_id, sizeof photoshop_id))
      meta.photoshop += after(m, sizeof photoshop_id);
    else if (m->marker == JPEG_COM)
      meta.comments.push_back(after(m, 0));
  }
  JOCTET *icc = nullptr;
  unsigned int icc_size = 0;
  // Puts the profile together from its numbered APP2 pieces and hands over a malloc'd copy, freed
  // here.
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
    meta.icc.assign(reinterpret_cast<const char *>(icc), icc_size);
    std::free(icc);
  }
  // Unit 0 gives only a pixel aspect ratio, so 1:1 says nothing and is left out, while 2:1 is
  // kept.
  if (cinfo.saw_JFIF_marker && cinfo.density_unit <= 2 &&
      !(cinfo.density_unit == 0 && cinfo.X_density == cinfo.Y_density))
    meta.density = Density{static_cast<Density::Unit>(cinfo.density_unit), cinfo.X_density, cinfo.Y_density};
}

const char *colour_space_name(J_COLOR_SPACE space) {
  return space == JCS_CMYK ? "CMYK" : space == JCS_YCCK ? "YCCK" : "unknown";
}

// Byte by byte, so that nothing is allocated where libjpeg may jump out.
void write_marker(jpeg_compress_struct &cinfo, int marker, const char *id, size_t id_size, const std::string &data) {
  // The length is declared first, so exactly that many bytes must follow.
  jpeg_write_m_header(&cinfo, marker, static_cast<unsigned>(id_size + data.size()));
  for (size_t i = 0; i < id_size; i++) jpeg_write_m_byte(&cinfo, id[i]);
  for (char b : data) jpeg_write_m_byte(&cinfo, static_cast<unsigned char>(b));
}

// The markers that fit; the names of those that do not.
void write_markers(jpeg_compress_struct &cinfo, const Metadata &m, std::vector<std::string> &dropped) {
  if (!m.exif.empty()) {
    // The identifier shares the marker with the data: with its 6 bytes, at most 65527 bytes of
    // EXIF fit.
    if (m.exif.size() + sizeof exif_id <= marker_max)
      write_marker(cinfo, JPEG_APP0 + 1, exif_id, sizeof exif_id, m.exif);
    else
      dropped.push_back("EXIF (over 64 KB)");
  }
  if (!m.xmp.empty()) {
    if (m.xmp.size() + sizeof xmp_id <= marker_max)
      write_marker(cinfo, JPEG_APP0 + 1, xmp_id, sizeof xmp_id, m.xmp);
    else
      dropped.push_back("XMP (over 64 KB)");
  }
  // No size check here: libjpeg spreads a long profile over several APP2 markers.
  if (!m.icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET *>(m.icc.data()), static_cast<unsigned>(m.icc.size()));
  if (!m.photoshop.empty()) {
    if (m.photoshop.size() + sizeof photoshop_id <= marker_max)
      write_marker(cinfo, JPEG_APP0 + 13, photoshop_id, sizeof photoshop_id, m.photoshop);
    else
      dropped.push_back("IPTC/Photoshop (over 64 KB)");
  }
  for (const std::string &c : m.comments) {
    if (c.size() <= marker_max)
      write_marker(cinfo, JPEG_COM, "", 0, c);
    else
      dropped.push_back("a comment over 64 KB");
  }
  for (const PngText &t : m.text) dropped.push_back("PNG text '" + t.keyword + "'");
  if (m.gamma) dropped.push_back("gAMA");
  if (m.chrm) dropped.push_back("cHRM");
  // Reported as lost only when no ICC profile is there to describe the colours.
  if (m.srgb && m.icc.empty()) dropped.push_back("sRGB");
  if (m.time) dropped.push_back("tIME");
}

void set_density(jpeg_compress_struct &cinfo, const Density &d) {
  // The JFIF fields are 16 bits wide and may not be zero.
  auto clamp16 = [](double v) { return static_cast<UINT16>(std::min(65535.0, std::max(1.0, std::round(v)))); };
  if (d.unit == Density::per_metre) {
    cinfo.density_unit = 1;  // per inch: how JPEG readers show it
    // 11811 per metre gives 299.9994, rounded to 300 per inch.
    cinfo.X_density = clamp16(d.x * 0.0254);
    cinfo.Y_density = clamp16(d.y * 0.0254);
  } else {
    cinfo.density_unit = static_cast<UINT8>(d.unit);
    cinfo.X_density = clamp16(d.x);
    cinfo.Y_density = clamp16(d.y);
  }
}

// The JPEG standard's luminance table (Annex K), natural order.
const unsigned short standard_luminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

}  // namespace

// Builds libjpeg's table for each quality and keeps the one with the smallest sum of absolute
// differences. At quality 75 the scale is 50, so the first entry, 16, becomes (16 * 50 + 50) / 100
// = 8.
int estimate_jpeg_quality(const unsigned short table[64]) {
  int best = 90;
  long best_distance = -1;
  for (int q = 1; q <= 100; q++) {
    const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
    long distance = 0;
    for (int i = 0; i < 64; i++) {
      const long v = std::clamp((standard_luminance[i] * scale + 50) / 100, 1L, 255L);
      distance += std::labs(v - table[i]);
    }
    // On a tie the higher quality wins, because q rises and equal distances replace the earlier
    // choice.
    if (best_distance < 0 || distance <= best_distance) best = q, best_distance = distance;
  }
  return best;
}

Image decode_jpeg(const std::string &bytes) {
  // These objects are declared before setjmp, so a jump back skips no destructor of theirs and the
  // throw unwinds them normally.
  Decompressor d;
  Image image;
  std::vector<JSAMPLE> row;
  jpeg_decompress_struct &cinfo = d.cinfo;
  if (setjmp(d.errors.jump)) throw std::runtime_error(std::string("JPEG: ") + d.errors.message);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  // Has to precede jpeg_read_header, as libjpeg otherwise discards these markers. APP0 is left to
  // libjpeg, which reads the JFIF density from it.
  for (int app = 1; app < 16; app++) jpeg_save_markers(&cinfo, JPEG_APP0 + app, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg has no conversion from these to the RGB asked for below.
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK)
    throw std::runtime_error(std::string("unsupported JPEG colour space (") + colour_space_name(cinfo.jpeg_color_space) +
                             ")");
  check_geometry(cinfo.image_width, cinfo.image_height);
  // Huffman coding spends at least a bit on each 8x8 block, even of one flat
  // colour: a file shorter than that is cut short, and is refused before its
  // picture is allocated. Arithmetic coding has no such floor.
  if (!cinfo.arith_code && int64_t{cinfo.image_width} * cinfo.image_height > static_cast<int64_t>(bytes.size()) * 4096)
    throw std::runtime_error("truncated: too short for a " + std::to_string(cinfo.image_width) + "x" +
                             std::to_string(cinfo.image_height) + " picture");
  read_markers(cinfo, image.meta);
  if (cinfo.quant_tbl_ptrs[0]) image.jpeg_quality = estimate_jpeg_quality(cinfo.quant_tbl_ptrs[0]->quantval);
  // Grey files are expanded too, so the row loop can count on three samples a pixel.
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  image.width = static_cast<int32_t>(cinfo.output_width);
  image.height = static_cast<int32_t>(cinfo.output_height);
  const size_t row_samples = size_t(image.width) * 4;
  try {
    row.resize(size_t(image.width) * 3);
    // Reserved, not filled: pages are touched as rows arrive, so a file that
    // breaks off early takes only the rows it held.
    image.rgba.reserve(row_samples * image.height);
  } catch (const std::bad_alloc &) {
    throw out_of_memory(image.width, image.height);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before the read, which advances output_scanline.
    const size_t y = cinfo.output_scanline;
    // Stays within the reserved capacity, so earlier rows are not moved.
    image.rgba.resize((y + 1) * row_samples);
    uint16_t *out = &image.rgba[y * row_samples];
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (int32_t x = 0; x < image.width; x++) {
      out[4 * x + 0] = row[3 * x + 0];
      out[4 * x + 1] = row[3 * x + 1];
      out[4 * x + 2] = row[3 * x + 2];
      out[4 * x + 3] = 255;
    }
  }
  // Reads on to the end of the file's image data; a warning raised here still fails the decode.
  jpeg_finish_decompress(&cinfo);
  return image;
}

std::string encode_jpeg(const Image &image, const JpegOptions &options, std::vector<std::string> *dropped) {
  Compressor c;
  std::vector<JSAMPLE> row(size_t(image.width) * 3);
  std::vector<std::string> lost;
  jpeg_compress_struct &cinfo = c.cinfo;
  if (setjmp(c.errors.jump)) throw std::runtime_error(std::string("JPEG encoding: ") + c.errors.message);
  // With a null buffer and zero size libjpeg allocates and grows the output itself; both are final
  // only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &c.buffer, &c.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Depends on in_color_space, and resets the quality and sampling, so those are set afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  // Chroma keeps its default factor of 1, so luma's factors set the ratio: 2x2 for 420, 1x1 for
  // 444, and 2x1 for other values.
  cinfo.comp_info[0].h_samp_factor = options.subsampling == 444 ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = options.subsampling == 420 ? 2 : 1;
  const Metadata &m = image.meta;
  // A camera's file carries EXIF without JFIF; keep it that way unless there is a density to say.
  cinfo.write_JFIF_header = m.density || m.exif.empty();
  if (m.density) set_density(cinfo, *m.density);
  // Writes the JFIF header, so the density must be set by now; further markers are allowed only
  // between this call and the first scanline.
  jpeg_start_compress(&cinfo, TRUE);
  write_markers(cinfo, m, lost);
  const int shift = image.depth == 16;
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint16_t *in = &image.rgba[size_t(cinfo.next_scanline) * image.width * 4];
    for (int32_t x = 0; x < image.width; x++)
      for (int k = 0; k < 3; k++) {
        const uint32_t v = in[4 * x + k];
        // Rounds 16 bits to the nearest of 8: 128 gives 0, 129 gives 1, 65535 gives 255. The
        // largest product fits in 32 bits. Alpha is not read.
        row[3 * x + k] = static_cast<JSAMPLE>(shift ? (v * 255 + 32767) / 65535 : v);
      }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Reached only on success; after an error the caller's list is untouched.
  if (dropped) *dropped = lost;
  return std::string(reinterpret_cast<const char *>(c.buffer), c.size);
}

}  // namespace morvane
