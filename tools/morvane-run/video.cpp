/*
 * Decodes one video stream with libavcodec, sends each frame through the plug-in, encodes the
 * result and muxes it with the input's other streams, copied as packets. VideoJob opens input,
 * decoder and output in that order, then transcode() runs three stages joined by two channels:
 * reading and decoding, tinting, and encoding and writing on the caller's thread. Video frames and
 * copied packets travel in the same channels, so they reach the muxer in file order. Failures are
 * exceptions naming the input or the output, and the output is committed only after the trailer
 * has been written and flushed.
 */
#include "video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <stdexcept>
#include <vector>

#include "channel.h"
#include "filter_host.h"
#include "output_file.h"
#include "tint.h"
#include "video_format.h"

namespace morvane {
namespace {

// av_strerror fills in a generic text for a code it does not know, so the result can go into a
// message whatever the code.
std::string av_error(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, text, sizeof text);
  return text;
}

// Closing the demuxer leaves a caller-supplied AVIOContext alone; that one belongs to in_io_ and
// is freed by IoDeleter.
struct InputDeleter {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
// Frees the streams, metadata and chapters along with the context, but not its pb, which out_io_
// owns.
struct OutputDeleter {
  void operator()(AVFormatContext *c) const { avformat_free_context(c); }
};
struct CodecDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
// avio_context_free does not free the buffer, and libavformat may have replaced the one handed to
// avio_alloc_context. So the buffer is released through io->buffer, not through the pointer first
// allocated.
struct IoDeleter {
  void operator()(AVIOContext *io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct SwsDeleter {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Io = std::unique_ptr<AVIOContext, IoDeleter>;

Frame new_frame() {
  Frame f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}

Packet new_packet() {
  Packet p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

// libavformat reads through the FILE the format was sniffed from, so that
// standard input loses none of the bytes already buffered.
int read_input(void *opaque, uint8_t *buf, int size) {
  FILE *f = static_cast<FILE *>(opaque);
  const size_t n = std::fread(buf, 1, size_t(size), f);
  // End of file must be AVERROR_EOF, not 0. A read that fails after some bytes hands those over
  // first; the error shows on the next call, when nothing is read.
  if (n == 0) return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
  return int(n);
}

// Returns the new position, as the callback must, or -1 where the seek fails. open_input()
// installs it for regular files only.
int64_t seek_input(void *opaque, int64_t offset, int whence) {
  FILE *f = static_cast<FILE *>(opaque);
  // AVSEEK_SIZE asks for the length of the file and must not move the position.
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
  }
  // AVSEEK_FORCE is a flag mixed into whence; fseeko would reject the value with it left in.
  if (fseeko(f, offset, whence & ~AVSEEK_FORCE) != 0) return -1;
  return ftello(f);
}

int write_output(void *opaque, uint8_t *buf, int size) {  // FFmpeg 5 declares buf writable
  auto *out = static_cast<OutputFile *>(opaque);
  try {
    out->write({buf, size_t(size)});
  } catch (const std::exception &) {
    // An exception must not unwind through libavformat's C frames. The error code comes back as
    // the result of a muxer call or in out_io_->error, and transcode() looks at both.
    return AVERROR(EIO);
  }
  return size;
}

int64_t seek_output(void *opaque, int64_t offset, int whence) {
  auto *out = static_cast<OutputFile *>(opaque);
  // No size is offered for the output: it is still being written.
  if (whence & AVSEEK_SIZE) return -1;
  return out->seek(offset, whence & ~AVSEEK_FORCE);
}

// Only a regular file gets a seek callback; without one libavformat treats a pipe as a stream to
// be read forwards.
bool regular(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Both BT.2020 forms, constant and non-constant luminance, take the same matrix.
Matrix matrix_of(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return bt709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return bt2020;
    case AVCOL_SPC_SMPTE240M: return {0.212, 0.087};
    case AVCOL_SPC_FCC: return {0.30, 0.11};
    default: return bt601;  // BT.470BG, SMPTE 170M and untagged video
  }
}

// The format of a pixel layout that the converter reads: Y'CbCr or grey,
// planar or with interleaved chroma, 8 to 16 bits in the host's byte order,
// no alpha. False for anything else.
bool layout_of(AVPixelFormat pix, VideoFormat &f) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
  // Also the way out for AV_PIX_FMT_NONE, which has no descriptor.
  if (!d) return false;
  const uint64_t refused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_FLOAT |
                           AV_PIX_FMT_FLAG_BAYER;
  if (d->flags & refused) return false;
  if ((d->flags & AV_PIX_FMT_FLAG_BE) != 0) return false;  // the host is little-endian
  // One component is grey, three are Y'CbCr.
  if (d->nb_components != 1 && d->nb_components != 3) return false;
  const int depth = d->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  // The shift counts as well as the depth: 10-bit samples kept in the high bits of a word have
  // shift 6, and 10 + 6 = 16 bits take 2 bytes. Plain 8-bit samples take 1.
  const int bytes = depth + d->comp[0].shift > 8 ? 2 : 1;
  // The components must share one depth, and their steps and offsets must be whole samples, since
  // view_of() turns byte steps into sample steps by division.
  for (int c = 0; c < d->nb_components; c++)
    if (d->comp[c].depth != depth || d->comp[c].step % bytes != 0 || d->comp[c].offset % bytes != 0) return false;
  // Only the layout is filled in; size, range and matrix are left to the caller, as tinted() does.
  // Grey gets chroma shifts of 0, which suits the 4:4:4 frame it becomes.
  f.grey = d->nb_components == 1;
  f.bits = depth;
  f.log2_chroma_w = f.grey ? 0 : d->log2_chroma_w;
  f.log2_chroma_h = f.grey ? 0 : d->log2_chroma_h;
  return true;
}

// Precondition: layout_of() accepted the frame's format, so the descriptor exists and the
// divisions are exact. Nothing is copied; the view points into the frame's buffers and is valid
// only as long as they are.
FrameView view_of(AVFrame *frame) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  const int bytes = d->comp[0].depth + d->comp[0].shift > 8 ? 2 : 1;
  auto plane = [&](int c) {
    const AVComponentDescriptor &k = d->comp[c];
    // Offsets and line sizes stay in bytes, the step is in samples. In NV12 both chroma components
    // lie in plane 1 with step 2, V one byte after U.
    return PlaneView{frame->data[k.plane] + k.offset, frame->linesize[k.plane], k.step / bytes, k.shift};
  };
  FrameView v;
  v.y = plane(0);
  if (d->nb_components == 3) v.u = plane(1), v.v = plane(2);
  return v;
}

// The same depth with chroma, for a grey input: planar 4:4:4.
AVPixelFormat with_chroma(AVPixelFormat pix, int bits) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
  // A format with chroma is kept as it is; `bits` matters for grey alone.
  if (d->nb_components == 3) return pix;
  switch (bits) {
    case 8: return AV_PIX_FMT_YUV444P;
    case 9: return AV_PIX_FMT_YUV444P9;
    case 10: return AV_PIX_FMT_YUV444P10;
    case 12: return AV_PIX_FMT_YUV444P12;
    case 14: return AV_PIX_FMT_YUV444P14;
    default: return AV_PIX_FMT_YUV444P16;
  }
}

// The encoder a user would expect for the input's codec, where the output
// container takes it; else the container's own default.
const AVCodec *choose_encoder(const AVOutputFormat *container, AVCodecID input, const VideoOptions &options) {
  // The user's word is tried as an encoder's name first ("libx264"), then as a codec's ("h264"),
  // for which libavcodec picks its encoder. A name that leads to an audio encoder is refused too.
  if (options.codec) {
    const AVCodec *c = avcodec_find_encoder_by_name(options.codec->c_str());
    if (!c) {
      const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(options.codec->c_str());
      if (d) c = avcodec_find_encoder(d->id);
    }
    if (!c || c->type != AVMEDIA_TYPE_VIDEO) throw std::runtime_error("no video encoder named '" + *options.codec + "'");
    return c;
  }
  struct Family {
    AVCodecID id;
    const char *encoder;
  } families[] = {{AV_CODEC_ID_H264, "libx264"},    {AV_CODEC_ID_HEVC, "libx265"}, {AV_CODEC_ID_VP9, "libvpx-vp9"},
                  {AV_CODEC_ID_VP8, "libvpx"},      {AV_CODEC_ID_AV1, "libsvtav1"}, {AV_CODEC_ID_FFV1, "ffv1"},
                  {AV_CODEC_ID_MPEG4, "mpeg4"},     {AV_CODEC_ID_PRORES, "prores_ks"},
                  {AV_CODEC_ID_MJPEG, "mjpeg"},     {AV_CODEC_ID_RAWVIDEO, "rawvideo"}};
  // The container must accept the codec and the named encoder must be in this build of FFmpeg; if
  // either fails, the search goes on below.
  for (const auto &f : families)
    if (f.id == input && avformat_query_codec(container, f.id, FF_COMPLIANCE_NORMAL) == 1)
      if (const AVCodec *c = avcodec_find_encoder_by_name(f.encoder)) return c;
  // Any encoder for the same codec, for codecs outside the table or whose preferred encoder is not
  // built in.
  if (avformat_query_codec(container, input, FF_COMPLIANCE_NORMAL) == 1)
    if (const AVCodec *c = avcodec_find_encoder(input)) return c;
  // Last resort, a change of codec: the one the container uses by default. A container without a
  // video codec ends here with an error.
  const AVCodec *c = avcodec_find_encoder(container->video_codec);
  if (!c) throw std::runtime_error(std::string("no video encoder for the ") + container->name + " container");
  return c;
}

// Settings that keep the picture as the eye sees it; --crf changes the quality.
void quality_options(const AVCodec *codec, const VideoOptions &options, AVDictionary **opts) {
  const std::string name = codec->name;
  // The user's --crf replaces the fallback, which differs by encoder because their scales differ.
  auto crf = [&](int fallback) { av_dict_set_int(opts, "crf", options.crf.value_or(fallback), 0); };
  if (name == "libx264" || name == "libx265") {
    crf(18);
    av_dict_set(opts, "preset", "medium", 0);
  } else if (name == "libvpx-vp9" || name == "libvpx") {
    crf(name == "libvpx" ? 10 : 24);
    av_dict_set(opts, "b", "0", 0);
    av_dict_set(opts, "row-mt", "1", 0);
    av_dict_set(opts, "deadline", "good", 0);
    av_dict_set(opts, "cpu-used", "4", 0);
  } else if (name == "libsvtav1" || name == "libaom-av1") {
    crf(28);
  } else if (options.crf) {
    // Other encoders get a crf only when the user gave one. One that has no such option leaves it
    // in the dictionary, which open_encoder() frees, so it has no effect and raises no error.
    av_dict_set_int(opts, "crf", *options.crf, 0);
  }
}

const char *media_name(AVMediaType t) {
  const char *n = av_get_media_type_string(t);
  return n ? n : "data";
}

// One run over one file, used once. Everything is set up on the caller's thread; during
// transcode() the reading thread updates decoded_, last_seconds_ and partial_, the tinting thread
// owns tinter_ and the ring, and the caller's thread owns the encoder, the scaler, the muxer and
// frames_. The warning and progress callbacks are called on the caller's thread alone.
class VideoJob {
 public:
  VideoJob(FilterHost &host, FILE *in, const std::string &in_name, const std::string &out_path,
           const VideoOptions &options, const VideoProgress &progress, const VideoWarn &warn)
      : host_(host), in_name_(in_name), out_path_(out_path), out_name_(display_name(out_path)),
        options_(options), progress_(progress), warn_(warn), in_file_(in) {}

  void run() {
    open_input();
    open_decoder();
    open_output();
    transcode();
  }

 private:
  // An rc of 0 means there is no library error to quote, and the message ends after `what`.
  [[noreturn]] void fail_in(const std::string &what, int rc) const {
    throw std::runtime_error(in_name_ + ": " + what + (rc ? ": " + av_error(rc) : ""));
  }
  [[noreturn]] void fail_out(const std::string &what, int rc) const {
    throw std::runtime_error(out_name_ + ": " + what + (rc ? ": " + av_error(rc) : ""));
  }

  void open_input() {
    const int size = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size));
    if (!buffer) throw std::bad_alloc();
    // The FILE goes in as the opaque pointer of the callbacks. The zero marks the context as
    // read-only.
    in_io_.reset(avio_alloc_context(buffer, size, 0, in_file_, read_input, nullptr, regular(in_file_) ? seek_input : nullptr));
    if (!in_io_) {
      // The context did not come to exist, so the buffer is still ours to free.
      av_free(buffer);
      throw std::bad_alloc();
    }
    AVFormatContext *ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    // Set before opening: with pb in place no URL is needed, hence the null name below.
    ctx->pb = in_io_.get();
    int rc = avformat_open_input(&ctx, nullptr, nullptr, nullptr);
    if (rc < 0) fail_in("not a picture or video morvane-run reads", rc);
    // Ownership is taken only now because avformat_open_input frees the context itself when it
    // fails; holding it earlier would free it twice.
    in_.reset(ctx);
    if ((rc = avformat_find_stream_info(ctx, nullptr)) < 0) fail_in("unreadable streams", rc);
    const AVCodec *decoder = nullptr;
    // Picks the stream and finds its decoder in one call. A negative result other than "not found"
    // means there is video but nothing to decode it with, which gets a message of its own.
    video_ = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (video_ == AVERROR_STREAM_NOT_FOUND) fail_in("no video stream to tint", 0);
    if (video_ < 0 || !decoder) fail_in("no decoder for its video", video_ < 0 ? video_ : 0);
    decoder_ = decoder;
  }

  void open_decoder() {
    AVStream *st = in_->streams[video_];
    dec_.reset(avcodec_alloc_context3(decoder_));
    if (!dec_) throw std::bad_alloc();
    int rc = avcodec_parameters_to_context(dec_.get(), st->codecpar);
    if (rc < 0) fail_in("video parameters", rc);
    // Zero lets libavcodec choose the number of threads.
    dec_->thread_count = 0;
    // Tells the decoder the unit of the packets' timestamps.
    dec_->pkt_timebase = st->time_base;
    if ((rc = avcodec_open2(dec_.get(), decoder_, nullptr)) < 0) fail_in("cannot open the video decoder", rc);
    const AVPixelFormat pix = AVPixelFormat(st->codecpar->format);
    VideoFormat f;
    // Checked here, before the output is opened, so that an unsupported format fails early.
    // tinted() checks again, since a frame's format may differ from the one the container
    // declares.
    if (!layout_of(pix, f))
      fail_in(std::string("video in ") + (av_get_pix_fmt_name(pix) ? av_get_pix_fmt_name(pix) : "an unknown format") +
                  ": only Y'CbCr and grey of 8 to 16 bits are tinted",
              0);
    // The format the tinted frames will have, known before any is decoded because open_encoder()
    // needs it: grey 8-bit becomes YUV444P, YUV420P stays.
    tinted_pix_ = with_chroma(pix, f.bits);
    stream_range_ = dec_->color_range;
    stream_space_ = dec_->colorspace;
  }

  void open_output() {
    // The path's extension decides only where video_output_name() accepts it.
    const AVOutputFormat *container = video_output_name(out_path_) ? av_guess_format(nullptr, out_path_.c_str(), nullptr) : nullptr;
    if (!container) {
      // a pipe or a device: the input's container, by the first of its names ("mov,mp4,m4a,...")
      const std::string names = in_->iformat->name;
      container = av_guess_format(names.substr(0, names.find(',')).c_str(), nullptr, nullptr);
    }
    // For an input whose demuxer has no muxer of the same name.
    if (!container) container = av_guess_format("matroska", nullptr, nullptr);
    AVFormatContext *ctx = nullptr;
    int rc = avformat_alloc_output_context2(&ctx, container, nullptr, nullptr);
    if (rc < 0 || !ctx) fail_out("cannot make the container", rc);
    out_.reset(ctx);
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // 10-bit YUV4MPEG2 and the like
    // The order matters: open_encoder() creates the video stream and sizes map_, which
    // copy_other_streams() then fills for the rest.
    open_encoder(container);
    copy_other_streams();
    av_dict_copy(&ctx->metadata, in_->metadata, 0);
    copy_chapters();
  }

  void open_encoder(const AVOutputFormat *container) {
    AVStream *ist = in_->streams[video_];
    const AVCodec *codec = choose_encoder(container, ist->codecpar->codec_id, options_);
    enc_.reset(avcodec_alloc_context3(codec));
    if (!enc_) throw std::bad_alloc();
    AVCodecContext *e = enc_.get();
    e->width = dec_->width;
    e->height = dec_->height;
    // The container's pixel aspect ratio wins over the codec's when it is set.
    e->sample_aspect_ratio = ist->sample_aspect_ratio.num ? ist->sample_aspect_ratio : dec_->sample_aspect_ratio;
    e->pix_fmt = tinted_pix_;
    // A null list means the encoder declares no formats; the tinted format is then tried as it is.
    // Otherwise the list ends with AV_PIX_FMT_NONE.
    if (codec->pix_fmts) {
      bool offered = false;
      for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++) offered |= *p == tinted_pix_;
      if (!offered) {
        // The closest format the encoder offers. From here on pix_fmt differs from the frames'
        // format, which is what makes encode() call converted().
        e->pix_fmt = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, tinted_pix_, 0, nullptr);
        warn_(out_name_ + ": " + codec->name + " does not take " + av_get_pix_fmt_name(tinted_pix_) +
              ": the tinted frames are converted to " + av_get_pix_fmt_name(e->pix_fmt));
      }
    }
    const AVRational rate = av_guess_frame_rate(in_.get(), ist, nullptr);
    e->framerate = rate;
    // Keeping the input's time base keeps its timestamps exact, variable frame rates included.
    e->time_base = ist->time_base;
    if (codec->id == AV_CODEC_ID_MPEG4 && rate.num) e->time_base = av_inv_q(rate);  // MPEG-4 part 2 wants a coarse one
    e->color_range = dec_->color_range;
    e->colorspace = dec_->colorspace;
    e->color_primaries = dec_->color_primaries;
    e->color_trc = dec_->color_trc;
    e->chroma_sample_location = dec_->chroma_sample_location;
    e->field_order = dec_->field_order;
    e->thread_count = 0;
    // Containers with this flag store the codec's headers once, in their own header. The encoder
    // must know before avcodec_open2.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    quality_options(codec, options_, &opts);
    // Takes the options it knows out of the dictionary and leaves the others, so the dictionary
    // needs freeing on success and failure alike.
    const int rc = avcodec_open2(e, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) fail_out(std::string("cannot open the ") + codec->name + " encoder", rc);
    AVStream *ost = avformat_new_stream(out_.get(), nullptr);
    if (!ost) throw std::bad_alloc();
    // After the encoder is open, because opening it produces the header data copied here.
    if (avcodec_parameters_from_context(ost->codecpar, e) < 0) throw std::bad_alloc();
    // A wish only: the muxer may choose another time base when the header is written, so packets
    // are rescaled to ost->time_base later.
    ost->time_base = e->time_base;
    ost->avg_frame_rate = ist->avg_frame_rate;
    ost->r_frame_rate = ist->r_frame_rate;
    copy_stream_extras(ist, ost);
    // From input stream to output stream; -1 marks one that is not kept, and produce() drops its
    // packets.
    map_.assign(in_->nb_streams, -1);
    map_[video_] = ost->index;
  }

  static void copy_stream_extras(const AVStream *ist, AVStream *ost) {
    av_dict_copy(&ost->metadata, ist->metadata, 0);
    ost->disposition = ist->disposition;
    // rotation (display matrix), stereo and HDR records of the stream
    for (int i = 0; i < ist->nb_side_data; i++) {
      const AVPacketSideData &sd = ist->side_data[i];
      // The new record belongs to the output stream, so the bytes are copied. One that cannot be
      // allocated is skipped.
      if (uint8_t *dst = av_stream_new_side_data(ost, sd.type, sd.size)) std::memcpy(dst, sd.data, sd.size);
    }
  }

  void copy_other_streams() {
    for (unsigned i = 0; i < in_->nb_streams; i++) {
      if (int(i) == video_) continue;
      AVStream *ist = in_->streams[i];
      const AVCodecParameters *par = ist->codecpar;
      // Cover art is a video stream too, but flagged as an attached picture; it is copied like
      // sound.
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(ist->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        warn_(in_name_ + ": stream " + std::to_string(i) + " is a second video: not kept");
        continue;
      }
      // Only 1 means the container surely takes the codec; 0 and the negative "unknown" both drop
      // the stream with a warning. Attachments such as fonts are tried whatever the answer.
      if (avformat_query_codec(out_->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 1 &&
          par->codec_type != AVMEDIA_TYPE_ATTACHMENT) {
        warn_(in_name_ + ": stream " + std::to_string(i) + " (" + media_name(par->codec_type) + ", " +
              avcodec_get_name(par->codec_id) + "): the " + out_->oformat->name + " container cannot hold it: not kept");
        continue;
      }
      AVStream *ost = avformat_new_stream(out_.get(), nullptr);
      if (!ost || avcodec_parameters_copy(ost->codecpar, par) < 0) throw std::bad_alloc();
      // another container may tag the codec its own way
      if (std::strcmp(out_->oformat->name, in_->iformat->name) != 0) ost->codecpar->codec_tag = 0;
      ost->time_base = ist->time_base;
      copy_stream_extras(ist, ost);
      map_[i] = ost->index;
    }
  }

  void copy_chapters() {
    if (in_->nb_chapters == 0) return;
    // Allocated with FFmpeg's own allocator because avformat_free_context releases the array and
    // the chapters in it.
    auto **chapters = static_cast<AVChapter **>(av_calloc(in_->nb_chapters, sizeof(AVChapter *)));
    if (!chapters) throw std::bad_alloc();
    out_->chapters = chapters;
    for (unsigned i = 0; i < in_->nb_chapters; i++) {
      const AVChapter *c = in_->chapters[i];
      auto *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
      if (!copy) throw std::bad_alloc();
      copy->id = c->id;
      copy->time_base = c->time_base;
      copy->start = c->start;
      copy->end = c->end;
      av_dict_copy(&copy->metadata, c->metadata, 0);
      // Counted one by one as each is complete, so that after a failed allocation the context
      // frees just those that exist.
      out_->chapters[out_->nb_chapters++] = copy;
    }
  }

  // Called once the decoder and encoder are open, so that an input or setting that is refused
  // fails before the output is opened.
  void start_writing() {
    output_.emplace(out_path_);
    const int size = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size));
    if (!buffer) throw std::bad_alloc();
    // The 1 makes it a writing context. Without a seek callback the muxer knows it cannot go back
    // to fill in sizes or an index.
    out_io_.reset(avio_alloc_context(buffer, size, 1, &*output_, nullptr, write_output,
                                     output_->seekable() ? seek_output : nullptr));
    if (!out_io_) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    out_->pb = out_io_.get();
    // May change the time bases of the streams; they are settled only after this call.
    const int rc = avformat_write_header(out_.get(), nullptr);
    if (rc < 0) fail_out("cannot write the container's header", rc);
  }

  // An estimate for the progress display, 0 when unknown. The container's own count comes first,
  // else duration times rate: 10 s is 10,000,000 in AV_TIME_BASE units, and at 30000/1001 frames a
  // second that gives 299.7, rounded to 300.
  int64_t total_frames() const {
    const AVStream *st = in_->streams[video_];
    if (st->nb_frames > 0) return st->nb_frames;
    const AVRational rate = av_guess_frame_rate(in_.get(), in_->streams[video_], nullptr);
    if (in_->duration > 0 && rate.num > 0)
      return av_rescale(in_->duration, rate.num, int64_t(rate.den) * AV_TIME_BASE);
    return 0;
  }

  void write_packet(AVPacket *pkt) {
    Timings::Scope scope(host_.timings(), Timings::write);
    // The muxer holds packets back until it can interleave the streams by time. It takes over the
    // packet's reference and leaves the packet blank, so pkt_out_ can be used again.
    const int rc = av_interleaved_write_frame(out_.get(), pkt);
    if (rc < 0) fail_out("write failed", rc);
  }

  void drain_encoder() {
    AVStream *ost = out_->streams[map_[video_]];
    for (;;) {
      int rc;
      {
        Timings::Scope scope(host_.timings(), Timings::encode);
        rc = avcodec_receive_packet(enc_.get(), pkt_out_.get());
      }
      // EAGAIN: the encoder wants another frame first. EOF: it has been flushed and is empty.
      // Either way there is nothing more to write now.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail_out("encoding failed", rc);
      // From the encoder's unit to the one the muxer settled on in its header.
      av_packet_rescale_ts(pkt_out_.get(), enc_->time_base, ost->time_base);
      pkt_out_->stream_index = ost->index;
      write_packet(pkt_out_.get());
    }
  }

  // The decoded frame through the plug-in, into a frame of its own: the
  // encoder may still hold the ones before it.
  Frame tinted(AVFrame *frame) {
    VideoFormat f;
    if (!layout_of(AVPixelFormat(frame->format), f))
      fail_in(std::string("a frame in ") + av_get_pix_fmt_name(AVPixelFormat(frame->format)) + ", which is not tinted", 0);
    f.width = frame->width;
    f.height = frame->height;
    // The frame's own tags, else the stream's as read when it was opened
    // (the decoder's context belongs to the reading thread).
    const AVColorRange range = frame->color_range != AVCOL_RANGE_UNSPECIFIED ? frame->color_range : stream_range_;
    // The YUVJ formats are full range by definition, whatever the tags say.
    f.full_range = range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P ||
                   frame->format == AV_PIX_FMT_YUVJ422P || frame->format == AV_PIX_FMT_YUVJ444P;
    f.matrix = matrix_of(frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace : stream_space_);
    // The first frame's format builds the converters and sizes the YC buffer; they are kept for
    // the rest of the video.
    if (!tinter_) {
      tinter_.emplace(host_, f, tinted_format(f));
    } else {
      const VideoFormat &first = tinter_->input_format();
      // A frame of another shape would not fit that buffer, nor the encoder, which was opened for
      // one size.
      if (f.width != first.width || f.height != first.height || f.bits != first.bits || f.grey != first.grey ||
          f.log2_chroma_w != first.log2_chroma_w || f.log2_chroma_h != first.log2_chroma_h ||
          f.full_range != first.full_range)
        fail_in("the picture changes size or format mid-stream", 0);
    }
    // Buffers taken in turn from a ring, so that a frame's pages are not
    // faulted in anew every time; one still held downstream is not reused
    // (av_frame_make_writable gives it a buffer of its own).
    Frame &slot = ring_[next_slot_++ % ring_.size()];
    // A ring place gets its frame on first use, so a short video allocates only what it needs.
    if (!slot) {
      slot = new_frame();
      slot->format = with_chroma(AVPixelFormat(frame->format), f.bits);
      slot->width = f.width;
      slot->height = f.height;
      if (av_frame_get_buffer(slot.get(), 0) < 0) throw std::bad_alloc();
    }
    if (av_frame_make_writable(slot.get()) < 0) throw std::bad_alloc();
    tinter_->tint(view_of(frame), view_of(slot.get()));
    Frame out = new_frame();
    // A second reference to the slot's buffer, not a copy. While it lives the slot counts as
    // shared, which is what av_frame_make_writable tests when the ring comes round to it.
    if (av_frame_ref(out.get(), slot.get()) < 0) throw std::bad_alloc();
    av_frame_copy_props(out.get(), frame);
    out->pts = frame->best_effort_timestamp;  // in the stream's time base until it is encoded
    // The copied properties include the decoder's picture type; left in, it would force the
    // encoder to repeat the input's I, P and B choices.
    out->pict_type = AV_PICTURE_TYPE_NONE;
    return out;
  }

  void encode(AVFrame *frame) {
    AVFrame *send = frame;
    if (enc_->pix_fmt != frame->format) send = converted(frame);
    // Into the encoder's unit. With a 1/90000 stream and an MPEG-4 encoder at 1001/30000, a pts of
    // 3003 becomes 1.
    send->pts = av_rescale_q(frame->pts, in_->streams[video_]->time_base, enc_->time_base);
    int rc;
    {
      Timings::Scope scope(host_.timings(), Timings::encode);
      rc = avcodec_send_frame(enc_.get(), send);
    }
    if (rc < 0) fail_out("encoding failed", rc);
    // Emptied after each frame, so that the encoder has room for the next one. It may give no
    // packet for the first frames, or several at once.
    drain_encoder();
    progress_(++frames_, total_);
  }

  // The tinted frame in the encoder's pixel format, where the two differ.
  AVFrame *converted(AVFrame *frame) {
    // Made once: tinted() guarantees that size and format stay the same.
    if (!sws_) {
      sws_.reset(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                                enc_->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                                nullptr));
      if (!sws_) fail_out("cannot convert the tinted frames for the encoder", 0);
      for_encoder_ = new_frame();
      for_encoder_->format = enc_->pix_fmt;
      for_encoder_->width = frame->width;
      for_encoder_->height = frame->height;
      if (av_frame_get_buffer(for_encoder_.get(), 0) < 0) throw std::bad_alloc();
    }
    // The encoder may still refer to the previous picture in this frame; a shared buffer is
    // replaced before it is overwritten.
    if (av_frame_make_writable(for_encoder_.get()) < 0) throw std::bad_alloc();
    sws_scale(sws_.get(), frame->data, frame->linesize, 0, frame->height, for_encoder_->data, for_encoder_->linesize);
    // Carries over the picture type that tinted() cleared, along with the other properties.
    av_frame_copy_props(for_encoder_.get(), frame);
    return for_encoder_.get();
  }

  // Frames the decoder has ready; false when it has stopped on damaged data.
  // What the reading thread hands to the writing one, in the file's order:
  // a tinted frame, or a packet of another stream to copy.
  struct Item {
    // Exactly one of the two is set; the consumers test `frame` and take the item for a packet
    // when it is null.
    Frame frame;
    Packet packet;
  };

  // True when the decoder has no more to give for now, or is flushed. False ends the reading: on
  // damage under --keep-partial, or because the channel was closed by a failure further on.
  // Without --keep-partial damage throws instead.
  bool drain_decoder(Frame &frame, Channel<Item> &out) {
    for (;;) {
      int rc;
      {
        Timings::Scope scope(host_.timings(), Timings::decode);
        rc = avcodec_receive_frame(dec_.get(), frame.get());
      }
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return damaged("decoding failed at frame " + std::to_string(decoded_ + 1), rc);
      // The time is counted from the stream's start_time, so that a video starting at 5 s is not
      // taken for 5 s longer in check_whole(). A frame without a timestamp leaves the last value
      // standing.
      const AVStream *ist = in_->streams[video_];
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        last_seconds_ = (frame->best_effort_timestamp - (ist->start_time != AV_NOPTS_VALUE ? ist->start_time : 0)) *
                        av_q2d(ist->time_base);
      decoded_++;
      Frame decoded = new_frame();
      // Hands the buffers over without copying and leaves `frame` blank for the next round.
      av_frame_move_ref(decoded.get(), frame.get());
      if (!out.push(Item{std::move(decoded), nullptr})) return false;
    }
  }

  // A damaged or cut file: an error, or with --keep-partial the end of the
  // frames, what came before them written whole.
  bool damaged(const std::string &what, int rc) {
    if (!options_.keep_partial) fail_in(what, rc);
    // Only noted here, as this runs on the reading thread; transcode() passes it to warn_ once the
    // output is committed.
    partial_ = in_name_ + ": " + what + ": " + av_error(rc) + "; the " + std::to_string(decoded_) +
               " frames before it are written (--keep-partial)";
    return false;
  }

  // A file cut short ends without an error of its own: its frames stop
  // before the end its header announces.
  void check_whole() {
    const AVStream *st = in_->streams[video_];
    const AVRational rate = av_guess_frame_rate(in_.get(), in_->streams[video_], nullptr);
    // Where the rate is unknown a frame is taken to last 0.04 s.
    const double frame = rate.num > 0 ? av_q2d(av_inv_q(rate)) : 0.04;
    // The video's own length: the stream's, Matroska's DURATION tag, or the
    // file's when nothing else in it could make the file longer.
    double declared = st->duration != AV_NOPTS_VALUE && st->duration > 0 ? st->duration * av_q2d(st->time_base) : 0;
    int h = 0, m = 0;
    double sec = 0;
    const AVDictionaryEntry *tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
    // The tag reads as hours, minutes and seconds: "00:01:30.5" gives 90.5.
    if (declared <= 0 && tag && std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &sec) == 3) declared = h * 3600.0 + m * 60.0 + sec;
    // With several streams the file's duration may be that of a longer sound track, so it counts
    // only when the video is alone.
    if (declared <= 0 && in_->nb_streams == 1 && in_->duration > 0) declared = in_->duration / double(AV_TIME_BASE);
    // An announced count is exact, so one frame fewer is enough.
    const bool short_count = st->nb_frames > 0 && decoded_ < st->nb_frames;
    // Times are allowed two frames of slack. At 25 frames a second and 10 s declared, a last frame
    // at 9.92 s ends at 9.96 s and passes; one at 9.84 s ends at 9.88 s, before the limit of 9.92
    // s, and is reported.
    const bool short_time = declared > 0 && last_seconds_ + frame < declared - 2 * frame;
    if (!short_count && !short_time) return;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f s of %.2f s", last_seconds_ + frame, declared);
    // The result is not needed, as the reading is over: this either throws or leaves the note in
    // partial_.
    damaged("the file ends early: " + std::to_string(decoded_) + " frames decoded, " +
                (short_count ? std::to_string(st->nb_frames) + " announced" : std::string(seconds)),
            AVERROR_EOF);
  }

  // The reading thread: packets read, video decoded.
  void produce(Channel<Item> &out) {
    Packet pkt = new_packet();
    Frame frame = new_frame();
    bool going = true;
    while (going) {
      int rc;
      {
        Timings::Scope scope(host_.timings(), Timings::read);
        rc = av_read_frame(in_.get(), pkt.get());
      }
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        going = damaged("reading failed after frame " + std::to_string(decoded_), rc);
        break;
      }
      // A demuxer may add streams while it reads; those lie beyond map_ and are dropped.
      const int to = pkt->stream_index < int(map_.size()) ? map_[pkt->stream_index] : -1;
      if (pkt->stream_index == video_) {
        int sent;
        {
          Timings::Scope scope(host_.timings(), Timings::decode);
          sent = avcodec_send_packet(dec_.get(), pkt.get());
        }
        if (sent < 0 && sent != AVERROR(EAGAIN))
          going = damaged("decoding failed at frame " + std::to_string(decoded_ + 1), sent);
        else
          going = drain_decoder(frame, out);
      } else if (to >= 0) {
        // copied as it is: sound, subtitles, attachments, data
        av_packet_rescale_ts(pkt.get(), in_->streams[pkt->stream_index]->time_base, out_->streams[to]->time_base);
        pkt->stream_index = to;
        // The byte position was one in the input file and means nothing in the output.
        pkt->pos = -1;
        Packet copy = new_packet();
        av_packet_move_ref(copy.get(), pkt.get());
        going = out.push(Item{nullptr, std::move(copy)});
      }
      // Releases a packet that was decoded or dropped; one moved into the channel is already
      // blank, and this does nothing to it.
      av_packet_unref(pkt.get());
    }
    if (going) {
      // A null packet starts the flush: the decoder gives out the frames it held back for
      // reordering. Skipped after damage or a closed channel.
      avcodec_send_packet(dec_.get(), nullptr);
      going = drain_decoder(frame, out);
    }
    // With no frame at all, transcode() has a clearer message.
    if (going && decoded_ > 0) check_whole();
  }

  // The tinting thread: decoded frames through the plug-in, packets passed on.
  void tint_all(Channel<Item> &in, Channel<Item> &out) {
    while (std::optional<Item> item = in.take()) {
      // The tinted frame replaces the decoded one, whose buffers go back to the decoder. One
      // thread does this in turn, so the order of the items is kept.
      if (item->frame) item->frame = tinted(item->frame.get());
      if (!out.push(std::move(*item))) return;
    }
  }

  // Reading and decoding on one thread, tinting on a second, encoding and
  // writing on this one, so that each of the codecs' own threads always has
  // work waiting.
  void transcode() {
    total_ = total_frames();
    pkt_out_ = new_packet();
    // Before the threads start: the reading thread rescales packets to the output's time bases,
    // which are settled by writing the header.
    start_writing();
    Channel<Item> decoded(4), tinted(4);
    // An exception leaving a thread's function would end the program, so each thread keeps its own
    // here for the caller's thread to rethrow after the join.
    std::exception_ptr read_failure, tint_failure;
    std::thread reading([&] {
      try {
        produce(decoded);
      } catch (...) {
        read_failure = std::current_exception();
        // Ends the loop below too, without tinting what is still queued.
        tinted.close();
      }
      decoded.close();
    });
    std::thread tinting([&] {
      try {
        tint_all(decoded, tinted);
      } catch (...) {
        tint_failure = std::current_exception();
        // Stops the reading thread, which might otherwise wait to hand over a frame nobody takes.
        decoded.close();
      }
      tinted.close();
    });
    // On an error here the other threads are stopped and waited for.
    struct Joiner {
      Channel<Item> &decoded, &tinted;
      std::thread &reading, &tinting;
      void join() {
        // Runs twice on the normal path, once by hand and once from the destructor; the second
        // time there is nothing left to join.
        if (!reading.joinable()) return;
        // Both channels are closed before either join, since a thread blocked on one of them would
        // not finish.
        decoded.close();
        tinted.close();
        reading.join();
        tinting.join();
      }
      ~Joiner() { join(); }
    } joiner{decoded, tinted, reading, tinting};
    while (std::optional<Item> item = tinted.take()) {
      if (item->frame)
        encode(item->frame.get());
      else
        write_packet(item->packet.get());
    }
    // After this the threads' results (the failures, partial_) can be read without a lock.
    joiner.join();
    // The reading failure comes first when both threads have one.
    std::exception_ptr failure = read_failure ? read_failure : tint_failure;
    if (failure) std::rethrow_exception(failure);
    if (frames_ == 0) fail_in("no video frame decoded", 0);
    // A null frame flushes the encoder; the packets it still held must be written before the
    // trailer.
    avcodec_send_frame(enc_.get(), nullptr);
    drain_encoder();
    const int rc = av_write_trailer(out_.get());
    if (rc < 0) fail_out("write failed", rc);
    // The last bytes may still be in the buffer, and a failure to write them shows only in the
    // context's error field.
    avio_flush(out_io_.get());
    if (out_io_->error < 0) fail_out("write failed", out_io_->error);
    // The last step, reached only when everything before it succeeded.
    output_->commit();
    if (!partial_.empty()) warn_(partial_);
  }

  FilterHost &host_;
  std::string in_name_, out_path_, out_name_;
  VideoOptions options_;
  VideoProgress progress_;
  VideoWarn warn_;
  FILE *in_file_;
  // Declared before in_, so destroyed after it: the demuxer must not outlive the context it reads
  // through.
  Io in_io_;
  std::unique_ptr<AVFormatContext, InputDeleter> in_;
  int video_ = -1;
  const AVCodec *decoder_ = nullptr;
  Codec dec_, enc_;
  AVPixelFormat tinted_pix_ = AV_PIX_FMT_NONE;
  AVColorRange stream_range_ = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace stream_space_ = AVCOL_SPC_UNSPECIFIED;
  std::unique_ptr<AVFormatContext, OutputDeleter> out_;
  // Declared before out_io_, whose callbacks hold a pointer to it, so that it is destroyed after
  // it.
  std::optional<OutputFile> output_;
  Io out_io_;
  // By input stream index: the output stream's index, or -1. Complete before the threads start and
  // only read from then on.
  std::vector<int> map_;
  std::optional<FrameTinter> tinter_;
  std::vector<Frame> ring_ = std::vector<Frame>(8);  // more than can be in flight at once
  size_t next_slot_ = 0;
  Frame for_encoder_;
  std::unique_ptr<SwsContext, SwsDeleter> sws_;
  Packet pkt_out_;
  int64_t frames_ = 0, total_ = 0;  // encoded, and the stream's count where known
  int64_t decoded_ = 0;              // by the reading thread
  double last_seconds_ = 0;          // the last frame's time from the stream's start
  std::string partial_;              // what --keep-partial left out
};

}  // namespace

// True when the extension names a container that holds video: "clip.mp4" does; "clip.wav" is sound
// only, and in "a.d/clip" the last dot belongs to a directory. The image2 muxer writes pictures
// and is left out.
bool video_output_name(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const AVOutputFormat *f = av_guess_format(nullptr, path.c_str(), nullptr);
  return f && f->video_codec != AV_CODEC_ID_NONE && std::strcmp(f->name, "image2") != 0;
}

void tint_video(FilterHost &host, FILE *in, const std::string &in_name, const std::string &out_path,
                const VideoOptions &options, const VideoProgress &progress, const VideoWarn &warn) {
  // This setting is global to the process, not to this one job.
  av_log_set_level(AV_LOG_QUIET);  // its errors reach the user through ours, with the file's name
  VideoJob(host, in, in_name, out_path, options, progress, warn).run();
}

}  // namespace morvane
