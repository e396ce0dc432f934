/*
 * Reads and writes JPEG through libjpeg, as rows of 16-bit RGBA samples or as raw planes, along
 * with the metadata its markers carry. JpegReader does its setup in its constructor (header, size
 * checks, markers, output format) and then hands out rows or planes until finish; JpegWriter
 * mirrors it, sending the compressed bytes to a ByteSink through SinkDestination. Errors inside
 * libjpeg come back by longjmp to a setjmp in the method that is running, where fail() turns them
 * into exceptions. Each method that calls libjpeg must therefore set its own jump first.
 */
#include "formats/pictures/jpeg.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include <jpeglib.h>
#include <jerror.h>

#include "host/plugin/geometry.h"
#include "formats/pictures/cmyk.h"
#include "formats/pictures/jpeg_planes.h"

namespace morvane {
namespace {

const char exif_id[] = "Exif\0";  // with the string's own NUL: "Exif\0\0"
// The sizeof of these identifiers counts the closing NUL, which is part of the identifier in the
// marker too.
const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";
const char xmp_extension_id[] = "http://ns.adobe.com/xmp/extension/";
const char photoshop_id[] = "Photoshop 3.0";
// A marker's 16-bit length counts its own two bytes, which leaves 65535 - 2.
constexpr size_t marker_max = 65533;  // bytes of data in one APP or COM marker
// An ICC profile spans APP2 markers of 65,519 bytes each, numbered in one byte.
constexpr size_t icc_max = 255 * size_t{65519};

// libjpeg reports errors through error_exit, which must not return: it
// jumps back to the setjmp of the call that is running. Warnings count as
// errors, so that a damaged file is refused rather than shown grey.
struct ErrorManager {
  // Must stay first: error_exit casts libjpeg's pointer to this member back to the whole
  // ErrorManager.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto *e = reinterpret_cast<ErrorManager *>(cinfo->err);
  // The text is formatted here, while cinfo still holds the error's parameters, and kept in the
  // ErrorManager, where fail() finds it after the jump.
  cinfo->err->format_message(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void emit_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; the others are trace messages, which are dropped.
  if (level < 0) error_exit(cinfo);
}

void init_errors(ErrorManager &e) {
  // Fills in the default handlers, so it has to come before the two that replace them.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = error_exit;
  e.mgr.emit_message = emit_message;
  e.message[0] = '\0';
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors;
  Decompressor() {
    init_errors(errors);
    // The error manager must be in place before the create call, which reports through it. The
    // pointer leads into this object, so a Decompressor must not be copied or moved.
    cinfo.err = &errors.mgr;
    jpeg_create_decompress(&cinfo);
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

// libjpeg's output through a ByteSink. A sink that throws is reported to
// libjpeg as a write error, which jumps out; the exception is kept to be
// thrown again from there.
struct SinkDestination {
  jpeg_destination_mgr mgr;  // first: libjpeg sees only this
  ByteSink sink;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(1 << 16);
  std::exception_ptr error;

  static SinkDestination &of(j_compress_ptr cinfo) { return *reinterpret_cast<SinkDestination *>(cinfo->dest); }
  static void init(j_compress_ptr cinfo) { of(cinfo).reset(); }
  static boolean empty(j_compress_ptr cinfo) {
    // libjpeg calls this when the buffer is full and expects the whole of it to be written,
    // whatever free_in_buffer says at that moment.
    of(cinfo).flush(cinfo, of(cinfo).buffer.size());
    of(cinfo).reset();
    return TRUE;
  }
  // Writes only the filled part: with 60,000 of 65,536 bytes free, 5,536 go out.
  static void term(j_compress_ptr cinfo) { of(cinfo).flush(cinfo, of(cinfo).buffer.size() - of(cinfo).mgr.free_in_buffer); }

  void reset() {
    mgr.next_output_byte = buffer.data();
    mgr.free_in_buffer = buffer.size();
  }
  void flush(j_compress_ptr cinfo, size_t size) {
    try {
      sink(buffer.data(), size);
    } catch (...) {
      error = std::current_exception();
      ERREXIT(cinfo, JERR_FILE_WRITE);
    }
  }
};

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager errors;
  SinkDestination destination;
  explicit Compressor(ByteSink sink) {
    init_errors(errors);
    cinfo.err = &errors.mgr;
    jpeg_create_compress(&cinfo);
    destination.sink = std::move(sink);
    destination.mgr.init_destination = SinkDestination::init;
    destination.mgr.empty_output_buffer = SinkDestination::empty;
    destination.mgr.term_destination = SinkDestination::term;
    // cinfo keeps pointers to errors and destination, both members here, so a Compressor has to
    // stay where it was constructed.
    cinfo.dest = &destination.mgr;
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  [[noreturn]] void fail() {
    // A sink's own exception comes first; libjpeg's message would only say that writing failed.
    if (destination.error) std::rethrow_exception(destination.error);
    if (errors.mgr.msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();  // the job names the picture
    throw std::runtime_error(std::string("JPEG encoding: ") + errors.message);
  }
};

bool starts_with(const jpeg_marker_struct *m, const char *id, size_t id_size) {
  return m->data_length >= id_size && std::memcmp(m->data, id, id_size) == 0;
}

// The caller must have matched the identifier first: on shorter data the subtraction would wrap. A
// size of 0 takes the whole marker, as for comments.
std::string after(const jpeg_marker_struct *m, size_t id_size) {
  return std::string(reinterpret_cast<const char *>(m->data) + id_size, m->data_length - id_size);
}

// Whether EXIF bytes start a TIFF structure (a segment of its own, not the
// rest of the one before).
bool tiff_header(const jpeg_marker_struct *m) {
  const char *t = reinterpret_cast<const char *>(m->data) + sizeof exif_id;
  // The length is tested before t is read, as the marker may end right after its identifier.
  return m->data_length >= sizeof exif_id + 4 &&
         (std::memcmp(t, "II*\0", 4) == 0 || std::memcmp(t, "MM\0*", 4) == 0);
}

// Sorts the saved markers into meta. The first EXIF and the first XMP win, while XMP extensions,
// Photoshop data and comments gather from each marker that has them.
void read_markers(jpeg_decompress_struct &cinfo, Metadata &meta) {
  // the marker before was the EXIF's: ExifTool writes EXIF past 64 KB on in the markers that follow
  bool exif_goes_on = false;
  for (const jpeg_marker_struct *m = cinfo.marker_list; m; m = m->next) {
    const bool exif = m->marker == JPEG_APP0 + 1 && starts_with(m, exif_id, sizeof exif_id);
    const bool first = exif && meta.exif.empty(), more = exif && exif_goes_on && !tiff_header(m);
    // Another marker in between ends the run. In EXIF, EXIF without a TIFF header, XMP, EXIF, the
    // first two are joined and the last is ignored.
    exif_goes_on = first || more;
    if (first)
      meta.exif = after(m, sizeof exif_id);
    else if (more)
      meta.exif += after(m, sizeof exif_id);
    else if (m->marker == JPEG_APP0 + 1 && starts_with(m, xmp_id, sizeof xmp_id) && meta.xmp.empty())
      meta.xmp = after(m, sizeof xmp_id);
    else if (m->marker == JPEG_APP0 + 1 && starts_with(m, xmp_extension_id, sizeof xmp_extension_id))
      meta.xmp_extension.push_back(after(m, sizeof xmp_extension_id));
    else if (m->marker == JPEG_APP0 + 13 && starts_with(m, photoshop_id, sizeof photoshop_id))
      meta.photoshop += after(m, sizeof photoshop_id);
    else if (m->marker == JPEG_COM)
      meta.comments.push_back(after(m, 0));
  }
  JOCTET *icc = nullptr;
  unsigned int icc_size = 0;
  // Joins the numbered APP2 markers into a buffer from malloc, which the caller has to free.
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
    meta.icc.assign(reinterpret_cast<const char *>(icc), icc_size);
    std::free(icc);
  }
  // Unit 0 gives just a pixel aspect ratio, and a ratio of 1:1 says nothing, so it is not kept;
  // 2:1 is.
  if (cinfo.saw_JFIF_marker && cinfo.density_unit <= 2 &&
      !(cinfo.density_unit == 0 && cinfo.X_density == cinfo.Y_density))
    meta.density = Density{static_cast<Density::Unit>(cinfo.density_unit), cinfo.X_density, cinfo.Y_density};
}

// Byte by byte, so that nothing is allocated where libjpeg may jump out.
void write_marker(jpeg_compress_struct &cinfo, int marker, const char *id, size_t id_size, const std::string &data) {
  // The length covers the identifier and the data, and exactly that many bytes must follow.
  // libjpeg refuses more than marker_max.
  jpeg_write_m_header(&cinfo, marker, static_cast<unsigned>(id_size + data.size()));
  for (size_t i = 0; i < id_size; i++) jpeg_write_m_byte(&cinfo, id[i]);
  for (char b : data) jpeg_write_m_byte(&cinfo, static_cast<unsigned char>(b));
}

// The markers that fit; the names of those that do not.
void write_markers(jpeg_compress_struct &cinfo, const Metadata &m, std::vector<std::string> &dropped) {
  if (!m.exif.empty()) {
    if (m.exif.size() <= jpeg_exif_max)
      write_marker(cinfo, JPEG_APP0 + 1, exif_id, sizeof exif_id, m.exif);
    else
      dropped.push_back("EXIF (over 64 KB)");
  }
  if (!m.xmp.empty()) {
    if (m.xmp.size() + sizeof xmp_id <= marker_max) {
      write_marker(cinfo, JPEG_APP0 + 1, xmp_id, sizeof xmp_id, m.xmp);
      for (const std::string &part : m.xmp_extension)  // each came in a marker
        write_marker(cinfo, JPEG_APP0 + 1, xmp_extension_id, sizeof xmp_extension_id, part);
    } else {
      dropped.push_back("XMP (over 64 KB)");
    }
  }
  if (m.icc.size() > icc_max)
    dropped.push_back("ICC profile (over the 16 MB that 255 APP2 markers hold)");
  else if (!m.icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET *>(m.icc.data()), static_cast<unsigned>(m.icc.size()));
  // Photoshop's resources span as many APP13 markers as they need, each
  // with the same header; readers join their data in order.
  for (size_t at = 0, part = marker_max - sizeof photoshop_id; at < m.photoshop.size(); at += part)
    write_marker(cinfo, JPEG_APP0 + 13, photoshop_id, sizeof photoshop_id, m.photoshop.substr(at, part));
  for (const std::string &c : m.comments) {
    if (c.size() <= marker_max)
      write_marker(cinfo, JPEG_COM, "", 0, c);
    else
      dropped.push_back("a comment over 64 KB");
  }
  for (const PngText &t : m.text) dropped.push_back("PNG text '" + t.keyword + "'");
  if (m.gamma) dropped.push_back("gAMA");
  if (m.chrm) dropped.push_back("cHRM");
  // The sRGB mark counts as lost only where no ICC profile was written.
  if (m.srgb && (m.icc.empty() || m.icc.size() > icc_max)) dropped.push_back("sRGB");
  if (m.time) dropped.push_back("tIME");
  if (m.background) dropped.push_back("bKGD");
  if (m.offset) dropped.push_back("oFFs");
  for (const PngChunk &c : m.chunks) dropped.push_back("PNG chunk '" + std::string(c.type.data(), 4) + "'");
  name_not_held(m, holds_exif | holds_icc | holds_xmp | holds_xmp_extension | holds_iptc | holds_comments | holds_density | holds_png,
                dropped);
}

void set_density(jpeg_compress_struct &cinfo, const Density &d) {
  // Rounds and keeps the value within 1 to 65535, what the 16-bit field can hold without becoming
  // zero. 2835 per metre times 0.0254 is 72.009, stored as 72.
  auto clamp16 = [](double v) { return static_cast<UINT16>(std::min(65535.0, std::max(1.0, std::round(v)))); };
  if (d.unit == Density::per_metre) {
    cinfo.density_unit = 1;  // per inch: how JPEG readers show it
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

// Scales the standard table for each quality from 1 to 100 as libjpeg does and picks the one with
// the smallest sum of differences. Quality 75 has scale 50, so its first entry is (16 * 50 + 50) /
// 100 = 8. The table must be in natural order, as libjpeg's quantval is, not in zigzag order.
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
    // With <=, equal distances go to the higher quality.
    if (best_distance < 0 || distance <= best_distance) best = q, best_distance = distance;
  }
  return best;
}

namespace {

class JpegReader final : public PictureReader {
 public:
  JpegReader(const PictureSource &source, bool planes) {
    jpeg_decompress_struct &cinfo = d_.cinfo;
    // setjmp returns 0 now and nonzero when error_exit jumps back. The jump is valid only while
    // the function that set it is running, so the other methods set it again.
    if (setjmp(d_.errors.jump)) fail();
    // libjpeg reads from these bytes, or this file, during the later calls too and copies neither,
    // so the source must outlive the reader.
    if (source.bytes)
      jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(source.bytes->data()), source.bytes->size());
    else
      jpeg_stdio_src(&cinfo, source.file);
    // Has to come before jpeg_read_header, which otherwise skips these markers. APP0 is left out:
    // libjpeg parses the JFIF header into cinfo itself.
    for (int app = 1; app < 16; app++) jpeg_save_markers(&cinfo, JPEG_APP0 + app, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    check_geometry(cinfo.image_width, cinfo.image_height);
    check_claimed_size(cinfo.image_width, cinfo.image_height, source.max_pixels);
    // Huffman coding spends at least a bit on each 8x8 block, even of one flat
    // colour: a file shorter than that is cut short, and is refused before its
    // picture is allocated. Arithmetic coding has no such floor.
    if (!cinfo.arith_code && int64_t{cinfo.image_width} * cinfo.image_height > source.size * 4096)
      throw std::runtime_error("truncated: too short for a " + std::to_string(cinfo.image_width) + "x" +
                               std::to_string(cinfo.image_height) + " picture");
    read_markers(cinfo, header_.meta);
    if (cinfo.quant_tbl_ptrs[0]) jpeg_quality_ = estimate_jpeg_quality(cinfo.quant_tbl_ptrs[0]->quantval);
    jpeg_progressive_ = cinfo.progressive_mode;
    if (planes) planes_ = jpeg_planes_format(cinfo);  // never for CMYK or YCCK
    // Raw output skips upsampling and colour conversion, so the colour space asked for below is
    // the file's own.
    if (planes_) cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = planes_ ? cinfo.jpeg_color_space : JCS_RGB;
    // Must follow read_markers, whose ICC profile it uses, and the line above, whose RGB it
    // replaces with CMYK, and come before decompression starts.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) read_cmyk();
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    // The output size is set by jpeg_start_decompress, so it cannot be read earlier.
    header_.width = static_cast<int32_t>(cinfo.output_width);
    header_.height = static_cast<int32_t>(cinfo.output_height);
    if (planes_)
      raw_.emplace(*planes_, cinfo.max_v_samp_factor * DCTSIZE);
    else
      row_.resize(size_t(header_.width) * 3);
  }

  // Valid only where planes_ was set, as raw_ is empty otherwise. With 16 luma rows buffered, a
  // first call for 20 rows decodes twice and copies 16 and 4; the next call starts at in_row 4 and
  // uses the 12 rows left before it decodes again.
  void read_planes(const FrameView &to, int32_t rows) override {
    if (setjmp(d_.errors.jump)) fail();
    RawRows &raw = *raw_;
    for (int32_t done = 0; done < rows;) {
      const int32_t in_row = planes_row_ % raw.luma_rows(), n = std::min(rows - done, raw.luma_rows() - in_row);
      if (in_row == 0 && jpeg_read_raw_data(&d_.cinfo, raw.image(), JDIMENSION(raw.luma_rows())) == 0)
        throw std::runtime_error("JPEG: the picture ended early");
      raw.copy_out(to, done, in_row, n);
      done += n;
      planes_row_ += n;
    }
  }

  // Samples stay on the 8-bit scale, 0 to 255, though stored in 16 bits, and alpha is 255
  // throughout. A CMYK row is decoded into its own buffer and converted into row_, so the copy
  // below serves both cases.
  void read_rows(uint16_t *rgba, int32_t rows) override {
    if (setjmp(d_.errors.jump)) fail();
    const int32_t width = header_.width;
    for (int32_t i = 0; i < rows; i++) {
      JSAMPROW in[1] = {cmyk_ ? cmyk_row_.data() : row_.data()};
      jpeg_read_scanlines(&d_.cinfo, in, 1);
      if (cmyk_) cmyk_->convert(cmyk_row_.data(), row_.data(), width);
      uint16_t *out = rgba + size_t(i) * width * 4;
      for (int32_t x = 0; x < width; x++) {
        out[4 * x + 0] = row_[3 * x + 0];
        out[4 * x + 1] = row_[3 * x + 1];
        out[4 * x + 2] = row_[3 * x + 2];
        out[4 * x + 3] = 255;
      }
    }
  }

  Metadata finish() override {
    if (setjmp(d_.errors.jump)) fail();
    // libjpeg reports an error here if rows are still unread, so finish belongs after the last
    // row.
    jpeg_finish_decompress(&d_.cinfo);
    return header_.meta;
  }

 private:
  [[noreturn]] void fail() {
    if (d_.errors.mgr.msg_code == JERR_OUT_OF_MEMORY) {
      // The size is zero until the header has been read, so an earlier shortage of memory is
      // thrown without it.
      if (d_.cinfo.image_width && d_.cinfo.image_height) throw out_of_memory(d_.cinfo.image_width, d_.cinfo.image_height);
      throw std::bad_alloc();
    }
    throw std::runtime_error(std::string("JPEG: ") + d_.errors.message);
  }

  // libjpeg gives CMYK (from YCCK too); the picture becomes RGB, and the
  // CMYK profile, which no longer describes its samples, is not kept.
  void read_cmyk() {
    jpeg_decompress_struct &cinfo = d_.cinfo;
    const char *kind = cinfo.jpeg_color_space == JCS_YCCK ? "a CMYK JPEG (YCCK)" : "a CMYK JPEG";
    cinfo.out_color_space = JCS_CMYK;
    // The converter and the warning both look at the profile, so they come before it is cleared.
    cmyk_ = std::make_unique<CmykToRgb>(header_.meta.icc, cinfo.saw_Adobe_marker, 8);
    warnings_.push_back(std::string(kind) + ": converted to RGB " + cmyk_->how() +
                        (header_.meta.icc.empty() ? "" : "; its ICC profile is not kept"));
    header_.meta.icc.clear();
    cmyk_row_.resize(size_t(cinfo.image_width) * 4);
  }

  // As a member with its own destructor, it frees libjpeg's memory even when the reader's
  // constructor throws.
  Decompressor d_;
  std::vector<JSAMPLE> row_;
  std::unique_ptr<CmykToRgb> cmyk_;  // for a CMYK picture
  std::vector<JSAMPLE> cmyk_row_;
  std::optional<RawRows> raw_;  // reading planes
  // Counts the luma rows handed out over all calls; its remainder gives the place in the buffered
  // iMCU row.
  int32_t planes_row_ = 0;
};

class JpegWriter final : public PictureWriter {
 public:
  JpegWriter(const Image &header, const JpegOptions &options, ByteSink sink, std::vector<std::string> &dropped,
             bool planes)
      : c_(std::move(sink)), width_(header.width), height_(header.height), depth_(header.depth) {
    jpeg_compress_struct &cinfo = c_.cinfo;
    if (planes) {
      planes_ = jpeg_output_planes(header.width, header.height, options.subsampling);
      // The height must match the sampling factors set below: 8 << 1 = 16 rows for 420, where luma
      // has a vertical factor of 2.
      raw_.emplace(*planes_, DCTSIZE << planes_->log2_chroma_h);
    } else {
      row_.resize(size_t(header.width) * 3);
    }
    if (setjmp(c_.errors.jump)) c_.fail();
    cinfo.image_width = static_cast<JDIMENSION>(header.width);
    cinfo.image_height = static_cast<JDIMENSION>(header.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = planes ? JCS_YCbCr : JCS_RGB;
    // Takes its choices from in_color_space and input_components, which must be set by now, and
    // resets the other settings, so those follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    // Only luma's factors are set; the chroma components keep the 1 that the defaults give them.
    // 420 becomes 2x2, 422 2x1 and 444 1x1.
    cinfo.comp_info[0].h_samp_factor = options.subsampling == 444 ? 1 : 2;
    cinfo.comp_info[0].v_samp_factor = options.subsampling == 420 ? 2 : 1;
    cinfo.raw_data_in = planes ? TRUE : FALSE;
    const Metadata &m = header.meta;
    // A camera's file carries EXIF without JFIF; keep it that way unless there is a density to say.
    cinfo.write_JFIF_header = !options.bare && (m.density || m.exif.empty());
    if (m.density) set_density(cinfo, *m.density);
    if (options.progressive) jpeg_simple_progression(&cinfo);
    // Optimal Huffman tables need the whole picture first, so libjpeg holds its coefficients and
    // writes the scans in jpeg_finish_compress.
    cinfo.optimize_coding = options.progressive || options.bare;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first row.
    write_markers(cinfo, m, dropped);
  }

  void write_rows(const uint16_t *rgba, int32_t rows) override {
    if (setjmp(c_.errors.jump)) c_.fail();
    const bool wide = depth_ == 16;
    for (int32_t i = 0; i < rows; i++) {
      const uint16_t *in = rgba + size_t(i) * width_ * 4;
      for (int32_t x = 0; x < width_; x++)
        for (int k = 0; k < 3; k++) {
          const uint32_t v = in[4 * x + k];
          // Rounds to the nearest: 128 becomes 0, 129 becomes 1 and 65535 becomes 255. Other
          // depths must already lie within 0 to 255. Alpha is not written.
          row_[3 * x + k] = static_cast<JSAMPLE>(wide ? (v * 255 + 32767) / 65535 : v);
        }
      JSAMPROW out[1] = {row_.data()};
      jpeg_write_scanlines(&c_.cinfo, out, 1);
    }
  }

  // An iMCU row is written once it is whole; the last one padded below.
  void write_planes(const FrameView &from, int32_t rows) override {
    // Past height_, the tests for equality below would miss the last row, and its iMCU row would
    // be neither padded nor written.
    if (planes_row_ + rows > height_) throw std::runtime_error("JPEG encoding: more rows than the picture has");
    if (setjmp(c_.errors.jump)) c_.fail();
    RawRows &raw = *raw_;
    for (int32_t done = 0; done < rows;) {
      const int32_t in_row = planes_row_ % raw.luma_rows(), n = std::min(rows - done, raw.luma_rows() - in_row);
      raw.copy_in(from, done, in_row, n);
      done += n;
      planes_row_ += n;
      // libjpeg takes whole iMCU rows only. A picture 20 rows high with 16 to an iMCU row has 4 in
      // its second, and the rows from the fifth on are filled before it is written.
      if (planes_row_ == height_) raw.pad_below(in_row + n);
      if (in_row + n == raw.luma_rows() || planes_row_ == height_)
        jpeg_write_raw_data(&c_.cinfo, raw.image(), JDIMENSION(raw.luma_rows()));
    }
  }

  void finish() override {
    if (setjmp(c_.errors.jump)) c_.fail();
    // Writes what libjpeg still holds and then calls term, which sends the last part of the buffer
    // to the sink.
    jpeg_finish_compress(&c_.cinfo);
  }

 private:
  Compressor c_;
  int32_t width_, height_;
  int depth_;
  std::vector<JSAMPLE> row_;
  std::optional<RawRows> raw_;  // writing planes
  int32_t planes_row_ = 0;
};

}  // namespace

// The header is read and checked in the constructor, so a damaged or oversized file already throws
// here.
std::unique_ptr<PictureReader> open_jpeg(const PictureSource &source, bool planes) {
  return std::make_unique<JpegReader>(source, planes);
}

// The markers are written during construction, so dropped is complete when this returns, before
// the first row.
std::unique_ptr<PictureWriter> jpeg_writer(const Image &header, const JpegOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped, bool planes) {
  return std::make_unique<JpegWriter>(header, options, std::move(sink), dropped, planes);
}

}  // namespace morvane
