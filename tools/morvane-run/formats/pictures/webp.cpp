/*
 * Reads and writes still and animated WebP through libwebp, with its own walk over the RIFF chunks
 * before the library sees a file. Opening loads the whole file, checks framing and limits, then
 * demuxes those same bytes; a frame is set up from its header and decoded once, when rows, planes
 * or the closing metadata are first asked for. Writing fills one picture buffer per frame, encodes
 * it into the mux when the frame ends, and sends the assembled file to the sink at the finish.
 * Both directions keep a row counter that moves forward and restarts with each frame.
 */
#include "formats/pictures/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/plugin/geometry.h"

namespace morvane {
namespace {

uint32_t le32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t le24(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Types are compared as four bytes, trailing spaces included: "XMP" without its space would count
// as unknown and be carried along as a foreign chunk.
bool known_chunk(const std::string &type) {
  static const char *const known[] = {"VP8X", "VP8 ", "VP8L", "ALPH", "ANIM", "ANMF", "ICCP", "EXIF", "XMP "};
  return std::find(std::begin(known), std::end(known), type) != std::end(known);
}

// The RIFF framing walked before the demuxer sees the file, so that a
// damaged file or one that claims too much is refused by name: the
// chunks' sizes, the canvas, the number of frames and their pixels.
struct RiffWalk {
  std::vector<RiffChunk> unknown;
  int frames = 0;
};

// Steps from chunk to chunk at the top level only; what lies inside an ANMF payload is passed over
// with it. Offsets and sizes are 64-bit, so that a claimed size near 4 GB cannot wrap past the
// checks.
RiffWalk walk_riff(const std::string &file) {
  const auto *b = reinterpret_cast<const unsigned char *>(file.data());
  // Twenty bytes are the 12 of the RIFF header and the 8 of a first chunk header. The size is
  // tested first, which keeps both comparisons inside the buffer.
  if (file.size() < 20 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0)
    throw std::runtime_error("WebP: not a WebP file");
  const uint64_t riff_end = uint64_t(le32(b + 4)) + 8;
  if (riff_end > file.size()) throw std::runtime_error("WebP: truncated: the file ends before its RIFF chunk does");
  RiffWalk walk;
  int64_t pixels = 0;
  for (uint64_t at = 12; at < riff_end;) {
    if (riff_end - at < 8) throw std::runtime_error("WebP: damaged: a chunk header runs past the end");
    const std::string type(file, at, 4);
    // An odd payload is followed by one padding byte: a size of 5 puts `end` at + 14, not at + 13.
    // The check below leaves the padding out, so a last chunk whose padding byte is absent still
    // passes.
    const uint64_t size = le32(b + at + 4), end = at + 8 + size + (size & 1);
    if (at + 8 + size > riff_end)
      throw std::runtime_error("WebP: damaged: chunk '" + type + "' runs past the end of the file");
    const unsigned char *data = b + at + 8;
    // Width and height are stored less one in 24 bits each: bytes FF 03 00 give 1023 + 1 = 1024.
    if (type == "VP8X" && size >= 10) check_geometry(int64_t{le24(data + 4)} + 1, int64_t{le24(data + 7)} + 1);
    if (type == "ANMF" && size >= 16) {
      if (++walk.frames > webp_max_frames)
        throw std::runtime_error("WebP: an animation of more than " + std::to_string(webp_max_frames) +
                                 " frames is refused");
      const int64_t w = int64_t{le24(data + 6)} + 1, h = int64_t{le24(data + 9)} + 1;
      check_geometry(w, h);
      // The sum runs over the frames so far and may equal the limit but not pass it: 256 frames of
      // 4096x4096 make exactly 2^32 pixels and are taken, a 257th is refused.
      if ((pixels += w * h) > webp_max_frame_pixels)
        throw std::runtime_error("WebP: the animation's frames hold more than " +
                                 std::to_string(webp_max_frame_pixels) + " pixels in all: refused");
    }
    if (!known_chunk(type)) walk.unknown.push_back({{type[0], type[1], type[2], type[3]}, file.substr(at + 8, size)});
    at = std::min(end, riff_end);
  }
  return walk;
}

struct DemuxDeleter {
  void operator()(WebPDemuxer *d) const { WebPDemuxDelete(d); }
};

// Takes the first chunk of the type and copies it out, since the iterator is released before
// returning; empty where the file has none.
std::string chunk_of(const WebPDemuxer *demux, const char *type) {
  WebPChunkIterator it;
  std::string bytes;
  if (WebPDemuxGetChunk(demux, type, 1, &it)) bytes.assign(reinterpret_cast<const char *>(it.chunk.bytes), it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return bytes;
}

const char *status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "a feature libwebp does not support";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated data";
    default: return "cannot decode";
  }
}

// The YCbCr that lossy WebP stores.
VideoFormat webp_planes(int32_t width, int32_t height) {
  VideoFormat f;
  f.width = width, f.height = height;
  f.log2_chroma_w = f.log2_chroma_h = 1;
  f.bits = 8;
  f.full_range = false;
  f.matrix = bt601;
  return f;
}

// `rows` rows of 4:2:0 planes, from picture row `row` on, and the chroma
// rows they begin, between views that each start at that row.
void copy_planes(const FrameView &from, const FrameView &to, int32_t width, int32_t row, int32_t rows) {
  // Both round up, so an odd last column or row keeps its chroma: a width of 5 has 3 chroma
  // samples. Rows 0 to 2 touch (0 + 3 + 1) / 2 - 0 = 2 chroma rows; rows 2 and 3 touch (2 + 2 + 1)
  // / 2 - 1 = 1.
  const int32_t cw = (width + 1) / 2, chroma_rows = (row + rows + 1) / 2 - row / 2;
  for (int32_t y = 0; y < rows; y++) std::memcpy(to.y.data + y * to.y.stride, from.y.data + y * from.y.stride, width);
  for (int32_t c = 0; c < chroma_rows; c++) {
    std::memcpy(to.u.data + c * to.u.stride, from.u.data + c * from.u.stride, cw);
    std::memcpy(to.v.data + c * to.v.stride, from.v.data + c * from.v.stride, cw);
  }
}

// Holds one frame at a time. start_frame() prepares it, decode() fills either rgba_ or the three
// planes according to planes_, and row_ marks the next row to hand out.
class WebpReader final : public PictureReader {
 public:
  WebpReader(const PictureSource &source, bool planes) : file_(read_source(source)), want_planes_(planes) {
    const RiffWalk walk = walk_riff(file_);
    const WebPData data{reinterpret_cast<const uint8_t *>(file_.data()), file_.size()};
    demux_.reset(WebPDemux(&data));
    if (!demux_) throw std::runtime_error("WebP: damaged: libwebp cannot parse its chunks");
    const WebPDemuxer *d = demux_.get();
    const uint32_t flags = WebPDemuxGetI(d, WEBP_FF_FORMAT_FLAGS);
    check_geometry(WebPDemuxGetI(d, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(d, WEBP_FF_CANVAS_HEIGHT));
    check_claimed_size(WebPDemuxGetI(d, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(d, WEBP_FF_CANVAS_HEIGHT), source.max_pixels);
    Metadata &m = header_.meta;
    m.icc = chunk_of(d, "ICCP");
    m.exif = chunk_of(d, "EXIF");
    if (m.exif.rfind(std::string("Exif\0\0", 6), 0) == 0) m.exif.erase(0, 6);  // as some writers put it
    m.xmp = chunk_of(d, "XMP ");
    m.riff_chunks = walk.unknown;
    if (flags & ANIMATION_FLAG) {
      Animation a;
      a.width = int32_t(WebPDemuxGetI(d, WEBP_FF_CANVAS_WIDTH));
      a.height = int32_t(WebPDemuxGetI(d, WEBP_FF_CANVAS_HEIGHT));
      const uint32_t bg = WebPDemuxGetI(d, WEBP_FF_BACKGROUND_COLOR);  // bytes B, G, R, A
      // For bg = 0xFF112233 this stores {0x11, 0x22, 0x33, 0xFF}: red, green, blue, alpha.
      // WebpWriter::finish() packs them back the same way.
      a.background = {uint8_t(bg >> 16), uint8_t(bg >> 8), uint8_t(bg), uint8_t(bg >> 24)};
      a.loops = int(WebPDemuxGetI(d, WEBP_FF_LOOP_COUNT));
      m.animation = a;
    }
    pages_ = int(WebPDemuxGetI(d, WEBP_FF_FRAME_COUNT));
    if (pages_ < 1) throw std::runtime_error("WebP: no picture in the file");
    start_frame();
  }

  // Returns false on the last frame and leaves it current. Rows of the old frame that were not
  // read are dropped without an error, and it is not decoded if nothing asked for it.
  bool next_page() override {
    if (page_ + 1 >= pages_) return false;
    page_++;
    header_ = Image{};  // the file's metadata is the first frame's
    start_frame();
    return true;
  }

  // Widens 8-bit samples to the 16-bit interface without scaling, so the values stay 0 to 255.
  // `rgba` must have room for rows * width * 4 samples.
  void read_rows(uint16_t *rgba, int32_t rows) override {
    check_rows(rows);
    decode();
    const size_t samples = size_t(header_.width) * 4;
    for (int32_t y = 0; y < rows; y++, row_++) {
      const uint8_t *in = rgba_.data() + size_t(row_) * samples;
      std::copy(in, in + samples, rgba + size_t(y) * samples);
    }
  }

  // Only for a frame whose planes_ is set: otherwise decode() fills rgba_ and leaves the plane
  // buffers empty. row_ / 2 finds the chroma row that goes with the picture row, so row_ = 4
  // starts at chroma row 2.
  void read_planes(const FrameView &to, int32_t rows) override {
    check_rows(rows);
    decode();
    const int32_t w = header_.width, cw = (w + 1) / 2;
    const FrameView from{{y_.data() + ptrdiff_t(row_) * w, w, 1, 0},
                         {u_.data() + ptrdiff_t(row_ / 2) * cw, cw, 1, 0},
                         {v_.data() + ptrdiff_t(row_ / 2) * cw, cw, 1, 0}};
    copy_planes(from, to, w, row_, rows);
    row_ += rows;
  }

  Metadata finish() override {
    decode();  // a damaged frame is an error, read or not
    return header_.meta;
  }

 private:
  void check_rows(int32_t rows) const {
    if (row_ + rows > header_.height) throw std::logic_error("WebP: more rows read than the picture has");
  }

  // The frame's header; its pixels are decoded when its first rows are read.
  void start_frame() {
    WebPIterator it;
    // WebPDemuxGetFrame counts frames from 1, page_ from 0.
    if (!WebPDemuxGetFrame(demux_.get(), page_ + 1, &it)) throw std::runtime_error("WebP: a frame cannot be read");
    fragment_ = it.fragment;  // in file_
    Image &h = header_;
    h.width = it.width;
    h.height = it.height;
    if (WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG)
      h.meta.frame = AnimationFrame{it.x_offset, it.y_offset, it.duration, it.blend_method == WEBP_MUX_BLEND,
                                    it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND};
    WebPDemuxReleaseIterator(&it);
    check_geometry(h.width, h.height);
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(fragment_.bytes, fragment_.size, &features);
    if (status != VP8_STATUS_OK) throw std::runtime_error(std::string("WebP: ") + status_text(status));
    h.has_alpha = features.has_alpha;
    // WebPGetFeatures gives 1 for lossy data and 2 for lossless.
    h.lossless = features.format == 2;
    row_ = 0;
    decoded_ = false;
    rgba_ = y_ = u_ = v_ = {};
    planes_.reset();
    // Decided frame by frame: a lossless one would lose colour detail as 4:2:0, and the planes
    // have no place for alpha.
    if (want_planes_ && !h.lossless && !h.has_alpha) planes_ = webp_planes(h.width, h.height);
  }

  // The frame's pixels, decoded at once: libwebp decodes a whole frame.
  void decode() {
    // read_rows(), read_planes() and finish() each call this, and only the first call for a frame
    // does the work.
    if (decoded_) return;
    decoded_ = true;
    const Image &h = header_;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw std::logic_error("libwebp: decoder version");
    config.options.use_threads = 1;
    WebPDecBuffer &out = config.output;
    // libwebp writes straight into the vectors below and owns none of the output, so there is no
    // decoder buffer to free afterwards.
    out.is_external_memory = 1;
    const size_t w = size_t(h.width), cw = (w + 1) / 2, ch = (size_t(h.height) + 1) / 2;
    try {
      if (planes_) {
        y_.resize(w * h.height);
        u_.resize(cw * ch);
        v_.resize(cw * ch);
        out.colorspace = MODE_YUV;
        out.u.YUVA = {y_.data(), u_.data(), v_.data(), nullptr, int(w), int(cw), int(cw), 0, y_.size(), u_.size(),
                      v_.size(), 0};
      } else {
        rgba_.resize(w * h.height * 4);
        out.colorspace = MODE_RGBA;
        out.u.RGBA = {rgba_.data(), int(w * 4), rgba_.size()};
      }
    } catch (const std::bad_alloc &) {
      throw out_of_memory(h.width, h.height);
    }
    const VP8StatusCode status = WebPDecode(fragment_.bytes, fragment_.size, &config);
    if (status != VP8_STATUS_OK)
      throw std::runtime_error(std::string("WebP") + (pages_ > 1 ? " frame " + std::to_string(page_ + 1) : "") + ": " +
                               status_text(status));
  }

  // Declared ahead of demux_, and so destroyed after it; swapping the two would break that.
  std::string file_;  // the demuxer reads from it until freed
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux_;
  bool want_planes_;
  WebPData fragment_{};  // the frame's data
  bool decoded_ = false;
  int32_t row_ = 0;
  std::vector<uint8_t> rgba_, y_, u_, v_;  // the frame, decoded
};

struct MuxDeleter {
  void operator()(WebPMux *m) const { WebPMuxDelete(m); }
};

void mux_check(WebPMuxError e, const char *what) {
  if (e != WEBP_MUX_OK) throw std::runtime_error(std::string("WebP encoding: ") + what + " (libwebp mux error " + std::to_string(e) + ")");
}

const char *encode_error(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "a size WebP cannot hold (at most 16383x16383)";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the picture's data overflows a partition (try a lower --quality)";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would pass 4 GB";
    default: return "libwebp failed";
  }
}

// One WebPPicture serves the frames in turn: begin() allocates it, the write calls fill it,
// end_frame() encodes and frees it. Each frame must receive exactly its height in rows before
// next_page() or finish().
class WebpWriter final : public PictureWriter {
 public:
  WebpWriter(const Image &header, const CodedOptions &options, ByteSink sink, std::vector<std::string> &dropped)
      : options_(options), sink_(std::move(sink)), mux_(WebPMuxNew()) {
    if (!mux_) throw std::bad_alloc();
    const Metadata &m = header.meta;
    name_not_held(m, holds_exif | holds_icc | holds_xmp | holds_webp, dropped);
    auto set = [&](const char *type, const std::string &bytes) {
      if (bytes.empty()) return;
      const WebPData d{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
      // The 1 asks the mux to copy the bytes, so nothing of `header` needs to outlive the
      // constructor.
      mux_check(WebPMuxSetChunk(mux_.get(), type, &d, 1), type);
    };
    set("ICCP", m.icc);
    set("EXIF", m.exif);
    set("XMP ", m.xmp);
    for (const RiffChunk &c : m.riff_chunks) set(std::string(c.type.data(), 4).c_str(), c.data);
    // Set before begin(), which reads it to decide whether the frame needs a placement.
    animation_ = m.animation;
    begin(header);
  }

  // Releases the pixels of a frame that never reached end_frame(), after an error for instance.
  ~WebpWriter() override { WebPPictureFree(&picture_); }

  void write_rows(const uint16_t *rgba, int32_t rows) override {
    check_rows(rows);
    for (int32_t y = 0; y < rows; y++, row_++) {
      const uint16_t *in = rgba + size_t(y) * picture_.width * 4;
      uint32_t *out = picture_.argb + size_t(row_) * picture_.argb_stride;
      // 16-bit samples (a 16-bit PNG's) rounded to WebP's 8
      auto eight = [this](uint32_t v) { return wide_ ? (v * 255 + 32767) / 65535 : v; };
      // A pixel is packed as 0xAARRGGBB, the layout of libwebp's argb buffer, with alpha 255 where
      // the header has none. In a 16-bit picture a sample of 32768 gives (32768 * 255 + 32767) /
      // 65535 = 128, and 65535 gives 255.
      for (int x = 0; x < picture_.width; x++, in += 4)
        out[x] = (alpha_ ? eight(in[3]) : 255) << 24 | eight(in[0]) << 16 | eight(in[1]) << 8 | eight(in[2]);
    }
  }

  void write_planes(const FrameView &from, int32_t rows) override {
    check_rows(rows);
    const FrameView to{{picture_.y + ptrdiff_t(row_) * picture_.y_stride, picture_.y_stride, 1, 0},
                       {picture_.u + ptrdiff_t(row_ / 2) * picture_.uv_stride, picture_.uv_stride, 1, 0},
                       {picture_.v + ptrdiff_t(row_ / 2) * picture_.uv_stride, picture_.uv_stride, 1, 0}};
    copy_planes(from, to, picture_.width, row_, rows);
    row_ += rows;
  }

  // end_frame() has to run first: begin() frees the pixels and overwrites the lossless, alpha and
  // placement settings that the encoding still needs.
  void next_page(const Image &header) override {
    end_frame();
    begin(header);
  }

  void finish() override {
    end_frame();
    WebPMux *mux = mux_.get();
    if (animation_) {
      const auto &bg = animation_->background;
      const WebPMuxAnimParams params{uint32_t(bg[3]) << 24 | uint32_t(bg[0]) << 16 | uint32_t(bg[1]) << 8 | bg[2],
                                     animation_->loops};
      mux_check(WebPMuxSetAnimationParams(mux, &params), "the animation's parameters");
      // Without it the mux would take the canvas from the extent of the frames, which may be
      // smaller.
      mux_check(WebPMuxSetCanvasSize(mux, animation_->width, animation_->height), "the canvas");
    }
    WebPData out{};
    mux_check(WebPMuxAssemble(mux, &out), "assembling the file");
    // Frees the assembled file even when the sink throws.
    struct Clear {
      WebPData *d;
      ~Clear() { WebPDataClear(d); }
    } clear{&out};
    sink_(out.bytes, out.size);
  }

 private:
  void check_rows(int32_t rows) const {
    if (row_ + rows > picture_.height) throw std::runtime_error("WebP encoding: more rows than the picture has");
  }

  // A picture of the header's size: ARGB, or the YCbCr planes of lossy coding.
  void begin(const Image &header) {
    if (header.width > WEBP_MAX_DIMENSION || header.height > WEBP_MAX_DIMENSION)
      throw std::runtime_error("a WebP holds at most 16383x16383 pixels, not " + std::to_string(header.width) + "x" +
                               std::to_string(header.height));
    lossless_ = header.lossless && !options_.lossy;
    alpha_ = header.has_alpha;
    wide_ = header.depth == 16;
    frame_ = header.meta.frame;
    // end_frame() dereferences frame_ for an animation, so a page that brings no placement gets
    // the default one.
    if (animation_ && !frame_) frame_ = AnimationFrame{};
    // The old buffers go first, as WebPPictureInit() would clear the pointers and leak them. On
    // the first call picture_ is all zero and there is nothing to free.
    WebPPictureFree(&picture_);
    if (!WebPPictureInit(&picture_)) throw std::logic_error("libwebp: encoder version");
    picture_.width = header.width;
    picture_.height = header.height;
    const bool planes = options_.planes && !lossless_ && !alpha_;
    // use_argb decides which buffers WebPPictureAlloc() makes, and so which of write_rows() and
    // write_planes() may follow.
    picture_.use_argb = !planes;
    picture_.colorspace = WEBP_YUV420;
    if (!WebPPictureAlloc(&picture_)) throw out_of_memory(header.width, header.height);
    if (planes)
      planes_ = webp_planes(header.width, header.height);
    else
      planes_.reset();
    row_ = 0;
  }

  void end_frame() {
    // A short frame would otherwise be encoded with rows never written.
    if (row_ != picture_.height) throw std::runtime_error("WebP encoding: the picture ended early");
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw std::logic_error("libwebp: encoder version");
    config.lossless = lossless_;
    config.quality = lossless_ ? 75 : float(options_.quality);  // lossless: the effort, libwebp's default
    config.exact = 1;  // the colours under transparent pixels stay as they were
    config.alpha_quality = 100;
    config.thread_level = options_.threads > 1;
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    // Frees the encoded bytes on each way out, errors included; on success the mux has made its
    // own copy by then.
    struct Clear {
      WebPMemoryWriter *w;
      ~Clear() { WebPMemoryWriterClear(w); }
    } clear{&memory};
    picture_.writer = WebPMemoryWrite;
    picture_.custom_ptr = &memory;
    if (!WebPEncode(&config, &picture_))
      throw std::runtime_error(std::string("WebP encoding: ") + encode_error(picture_.error_code));
    WebPPictureFree(&picture_);
    const WebPData bitstream{memory.mem, memory.size};
    if (!animation_) {
      mux_check(WebPMuxSetImage(mux_.get(), &bitstream, 1), "the picture");
      return;
    }
    WebPMuxFrameInfo info{};
    info.bitstream = bitstream;
    info.x_offset = frame_->x;
    info.y_offset = frame_->y;
    info.duration = frame_->duration;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = frame_->dispose ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
    info.blend_method = frame_->blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
    mux_check(WebPMuxPushFrame(mux_.get(), &info, 1), "a frame");
  }

  CodedOptions options_;
  ByteSink sink_;
  std::unique_ptr<WebPMux, MuxDeleter> mux_;
  std::optional<Animation> animation_;
  std::optional<AnimationFrame> frame_;
  WebPPicture picture_{};
  bool lossless_ = false, alpha_ = false, wide_ = false;
  int32_t row_ = 0;
};

}  // namespace

// The constructor has already set up the first frame, so a damaged header throws here, while
// damaged pixels surface on the first read.
std::unique_ptr<PictureReader> open_webp(const PictureSource &source, bool planes) {
  return std::make_unique<WebpReader>(source, planes);
}

std::unique_ptr<PictureWriter> webp_writer(const Image &header, const CodedOptions &options, ByteSink sink,
                                           std::vector<std::string> &dropped) {
  return std::make_unique<WebpWriter>(header, options, std::move(sink), dropped);
}

}  // namespace morvane
