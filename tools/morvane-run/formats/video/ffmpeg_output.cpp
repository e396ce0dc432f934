#include "formats/video/ffmpeg_output.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "formats/video/ffmpeg_rotate.h"

namespace morvane {
namespace {

struct ParametersDeleter {
  void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
using Parameters = std::unique_ptr<AVCodecParameters, ParametersDeleter>;

const AVCodec *encoder_named(const std::string &name) {
  const AVCodec *c = avcodec_find_encoder_by_name(name.c_str());
  if (!c)
    if (const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(name.c_str())) c = avcodec_find_encoder(d->id);
  return c && c->type == AVMEDIA_TYPE_VIDEO ? c : nullptr;
}

bool offers(const AVCodec *codec, AVPixelFormat pix) {
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
    if (*p == pix) return true;
  return false;
}

// The encoded video as a container's muxer is asked about it.
Parameters video_parameters(AVCodecID id, int width, int height, AVPixelFormat pix) {
  Parameters p(avcodec_parameters_alloc());
  if (!p) throw std::bad_alloc();
  p->codec_type = AVMEDIA_TYPE_VIDEO;
  p->codec_id = id;
  p->width = width;
  p->height = height;
  p->format = pix;
  return p;
}

// MPEG-1, MPEG-2 and MPEG-4 part 2: a constant quantiser as their quality.
bool mpeg_family(AVCodecID id) {
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4;
}

// Encoders that count in frames: the frame rate is their time base (Theora
// given an MP4's 1/16000 writes three packets of 25 frames).
bool counts_frames(AVCodecID id) { return mpeg_family(id) || id == AV_CODEC_ID_THEORA; }

// Settings that keep the picture as the eye sees it; --crf changes the quality.
void quality_options(AVCodecContext *e, const AVCodec *codec, const EncoderChoice &choice, AVDictionary **opts) {
  const std::string name = codec->name;
  auto crf = [&](int fallback) { av_dict_set_int(opts, "crf", choice.crf.value_or(fallback), 0); };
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
  } else if (mpeg_family(codec->id)) {
    e->flags |= AV_CODEC_FLAG_QSCALE;  // --crf is the quantiser, 1 to 31
    e->global_quality = FF_QP2LAMBDA * std::clamp(choice.crf.value_or(3), 1, 31);
  } else if (choice.crf) {
    av_dict_set_int(opts, "crf", *choice.crf, 0);
  }
}

// x265's threads within `threads` (0: its own choice): a pool and the
// frame encoders beside it. x265 waits for ever for a thread it could not
// start, so it is given no more than are spare, and refused where too few are.
std::string x265_threads(int threads, int spare) {
  if (threads == 0) return "";
  const int most = std::min(threads, spare - 2);  // its frame encoder and lookahead start two by themselves
  if (most < 1)
    throw std::runtime_error("libx265 starts threads of its own and cannot be given them: this process may start " +
                             std::to_string(spare) + " more (ulimit -u): choose another --codec");
  const int frames = most >= 16 ? 4 : most >= 8 ? 3 : most >= 4 ? 2 : 1;
  const int pool = most - frames;
  return (pool > 0 ? "pools=" + std::to_string(pool) : std::string("pools=none")) +
         ":frame-threads=" + std::to_string(frames) + ":lookahead-threads=0";
}

// SVT-AV1's logical processors within `threads`: it starts some thirty
// threads at one, a hundred at two, nearly four hundred left to itself
// (measured with SVT-AV1 1.4), and hangs where one cannot be started.
std::string svt_threads(int threads, int spare) {
  if (threads == 0) return "";
  struct Need {
    int lp, threads;
  } needs[] = {{8, 430}, {4, 190}, {2, 120}, {1, 40}};  // a quarter more than measured
  for (const Need &n : needs)
    if (n.lp <= threads && n.threads <= spare) return "lp=" + std::to_string(n.lp);
  throw std::runtime_error("libsvtav1 starts some 30 threads of its own even at its least: this process may start " +
                           std::to_string(spare) + " more (ulimit -u): choose another --codec (libaom-av1)");
}

// The threads and the log of the encoders that run their own (0 threads: theirs).
void own_parameters(const std::string &encoder, int threads, int spare, const std::optional<std::string> &hdr,
                    AVDictionary **opts) {
  std::string params;
  auto add = [&](const std::string &p) { params += (params.empty() ? "" : ":") + p; };
  if (encoder == "libx265") {
    add(std::string("log-level=") + (library_log() == LibraryLog::verbose ? "info" : "error"));
    if (const std::string t = x265_threads(threads, spare); !t.empty()) add(t);
  } else if (encoder == "libsvtav1") {
    if (const std::string t = svt_threads(threads, spare); !t.empty()) add(t);
  } else {
    return;
  }
  if (hdr && !hdr->empty()) add(*hdr);
  if (!params.empty()) av_dict_set(opts, encoder == "libx265" ? "x265-params" : "svtav1-params", params.c_str(), 0);
}

// What an encoder starts left to itself; the reading and writing start two after it.
ThreadNeeds encoder_threads(const std::string &encoder) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  if (encoder == "libsvtav1") return {450, 2};
  if (encoder == "libx265") return {cores + 8, 2};
  return {2 * cores + 8, 2};  // x264 takes one and a half a core, and a lookahead
}

const char *media_name(AVMediaType t) {
  const char *n = av_get_media_type_string(t);
  return n ? n : "data";
}

// Metadata, disposition and side data (rotation, stereo, HDR records) of
// the stream. A muxer writes its own DURATION: a copied one would be stale.
void copy_stream_extras(const AVStream *ist, AVStream *ost, bool keep_rotation) {
  av_dict_copy(&ost->metadata, ist->metadata, 0);
  av_dict_set(&ost->metadata, "DURATION", nullptr, 0);
  ost->disposition = ist->disposition;
  for (int i = 0; i < ist->nb_side_data; i++) {
    const AVPacketSideData &sd = ist->side_data[i];
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && !keep_rotation) continue;
    uint8_t *dst = av_stream_new_side_data(ost, sd.type, sd.size);
    if (!dst) throw std::bad_alloc();
    std::memcpy(dst, sd.data, sd.size);
  }
}

}  // namespace

VideoOutput::VideoOutput(const VideoInput &input, const std::string &path, const VideoOutputOptions &options,
                         const Warn &warn, Timings *timings)
    : input_(input), options_(options), warn_(warn), timings_(timings) {
  const AVOutputFormat *container = output_container(options.container, path, input.container().iformat);
  if (!options.seekable) refuse_unseekable(container);
  AVFormatContext *ctx = nullptr;
  const int rc = avformat_alloc_output_context2(&ctx, container, nullptr, nullptr);
  if (rc < 0 || !ctx) fail("cannot make the container", rc);
  out_.reset(ctx);
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // 10-bit YUV4MPEG2 and the like
  if (!options.seekable && fragments(container))
    av_dict_set(&header_options_, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  plan_rotation();
  open_encoder();
  copy_other_streams();
  av_dict_copy(&ctx->metadata, input.container().metadata, 0);
  copy_chapters();
  packet_ = new_packet();
}

VideoOutput::~VideoOutput() {
  sws_freeContext(sws_);
  av_dict_free(&header_options_);
}

void VideoOutput::fail(const std::string &what, int rc) const {
  if (io_error_) std::rethrow_exception(io_error_);
  std::string text = what + (rc ? ": " + av_error(rc) : "");
  if (!said_.empty()) text += " (" + said_ + ")";
  throw std::runtime_error(text);
}

// A pipe or a device is written front to back; the MP4 family is written
// fragmented there, but some muxers must go back to finish their file.
void VideoOutput::refuse_unseekable(const AVOutputFormat *container) const {
  if (needs_seeking(container))
    throw std::runtime_error("the " + container_title(container) +
                             " container must go back in its file to finish it, which a pipe or a device cannot: "
                             "write it to a file, or give --format mkv, nut, ts or mp4 (written fragmented)");
}

// The encoder a user would expect for the input's codec, where the output
// container takes it; else the container's own default. What --codec names
// must fit the container.
const AVCodec *VideoOutput::choose_encoder() const {
  const AVCodecContext &dec = input_.decoder();
  const AVCodecID input = input_.video().codecpar->codec_id;
  auto fits = [&](const AVCodec *c) {
    return c && could_hold(out_->oformat, *video_parameters(c->id, dec.width, dec.height, input_.tinted_pixel_format()));
  };
  const std::string container = container_title(out_->oformat);
  if (options_.encoder.codec) {
    const AVCodec *c = encoder_named(*options_.encoder.codec);
    if (!c) throw std::runtime_error("no video encoder named '" + *options_.encoder.codec + "'");
    if (!fits(c)) {
      const std::string others = containers_holding(*video_parameters(c->id, dec.width, dec.height, input_.tinted_pixel_format()));
      throw std::runtime_error("the " + container + " container cannot hold " + avcodec_get_name(c->id) + " video" +
                               (others.empty() ? "" : ": " + others + " would"));
    }
    return c;
  }
  struct Family {
    AVCodecID id;
    const char *encoder;
  } families[] = {{AV_CODEC_ID_H264, "libx264"},    {AV_CODEC_ID_HEVC, "libx265"}, {AV_CODEC_ID_VP9, "libvpx-vp9"},
                  {AV_CODEC_ID_VP8, "libvpx"},      {AV_CODEC_ID_AV1, "libsvtav1"}, {AV_CODEC_ID_FFV1, "ffv1"},
                  {AV_CODEC_ID_MPEG4, "mpeg4"},     {AV_CODEC_ID_PRORES, "prores_ks"},
                  {AV_CODEC_ID_MJPEG, "mjpeg"},     {AV_CODEC_ID_RAWVIDEO, "rawvideo"}};
  for (const auto &f : families)
    if (f.id == input)
      if (const AVCodec *c = avcodec_find_encoder_by_name(f.encoder); fits(c)) return c;
  if (const AVCodec *c = avcodec_find_encoder(input); fits(c)) return c;
  if (const AVCodec *c = avcodec_find_encoder(out_->oformat->video_codec); fits(c)) return c;
  throw std::runtime_error("no video encoder for the " + container + " container");
}

// The display matrix's turn: applied to the pixels when asked, else kept
// where the container stores it, else named in a warning.
void VideoOutput::plan_rotation() {
  const Turn t = display_turn(input_.video());
  if (t.quarters == 0 && t.exact) return;
  if (options_.apply_rotation) {
    if (!t.exact)
      throw std::runtime_error("--apply-rotation makes quarter turns, and this video's display matrix asks for it " +
                               t.said());
    check_turnable(input_.tinted_pixel_format(), t.quarters);
    turn_ = t.quarters;
  } else if (!stores_rotation(out_->oformat)) {
    warn_("the video is shown " + t.said() + " (its display matrix), which the " + container_title(out_->oformat) +
          " container cannot store: players will show it as stored" +
          (t.exact ? " (--apply-rotation turns the pixels instead)" : ""));
  }
}

Codec VideoOutput::setup_encoder(const AVCodec *codec, int threads, int spare, AVDictionary **opts) const {
  const AVStream &ist = input_.video();
  const AVCodecContext &dec = input_.decoder();
  Codec enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::bad_alloc();
  AVCodecContext *e = enc.get();
  const AVPixelFormat tinted = input_.tinted_pixel_format();
  const bool sideways = turn_ % 2 != 0;
  e->width = sideways ? dec.height : dec.width;
  e->height = sideways ? dec.width : dec.height;
  AVRational sar = ist.sample_aspect_ratio.num ? ist.sample_aspect_ratio : dec.sample_aspect_ratio;
  if (sideways && sar.num) sar = av_inv_q(sar);
  e->sample_aspect_ratio = sar;
  e->pix_fmt = offers(codec, tinted) ? tinted : avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, tinted, 0, nullptr);
  const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext *>(&input_.container()),
                                              const_cast<AVStream *>(&ist), nullptr);
  e->framerate = rate;
  e->time_base = ist.time_base;
  // Those that count in frames want the frame rate as their time base (and
  // MPEG-1 and 2 take rates their standard has not then); YUV4MPEG2 writes it as its rate.
  if (rate.num && (counts_frames(codec->id) || std::strcmp(out_->oformat->name, "yuv4mpegpipe") == 0)) {
    e->time_base = av_inv_q(rate);
    e->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  }
  e->color_range = dec.color_range;
  e->colorspace = dec.colorspace;
  e->color_primaries = dec.color_primaries;
  e->color_trc = dec.color_trc;
  e->chroma_sample_location = dec.chroma_sample_location;
  e->field_order = dec.field_order;
  e->thread_count = threads;
  if (out_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  quality_options(e, codec, options_.encoder, opts);
  own_parameters(codec->name, threads, spare, hdr_params_, opts);
  return enc;
}

void VideoOutput::open_encoder() {
  const AVCodec *codec = choose_encoder();
  hdr_ = hdr_records(input_.video(), input_.first_frame());
  if (hdr_.any()) hdr_params_ = hdr_encoder_params(codec->name, hdr_);
  enc_ = open_with_threads(
      [&](int threads, int spare, AVDictionary **opts) { return setup_encoder(codec, threads, spare, opts); },
                           std::string("cannot open the ") + codec->name + " encoder", encoder_threads(codec->name));
  if (enc_->pix_fmt != input_.tinted_pixel_format())
    warn_(std::string(codec->name) + " does not take " + av_get_pix_fmt_name(input_.tinted_pixel_format()) +
          ": the tinted frames are converted to " + av_get_pix_fmt_name(enc_->pix_fmt));
  add_video_stream();
  if (hdr_.any()) keep_hdr(codec->name);
}

void VideoOutput::add_video_stream() {
  const AVStream &ist = input_.video();
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost) throw std::bad_alloc();
  if (avcodec_parameters_from_context(ost->codecpar, enc_.get()) < 0) throw std::bad_alloc();
  ost->time_base = enc_->time_base;
  ost->avg_frame_rate = ist.avg_frame_rate;
  ost->r_frame_rate = ist.r_frame_rate;
  copy_stream_extras(&ist, ost, turn_ == 0);
  map_.assign(input_.container().nb_streams, -1);
  map_[size_t(input_.video_index())] = ost->index;
}

// HDR10's records into the encoded video where the encoder writes them, and
// beside the stream where the container stores them; a warning says where
// they are lost.
void VideoOutput::keep_hdr(const std::string &encoder) {
  const bool container_keeps = stores_hdr(out_->oformat);
  if (container_keeps) add_hdr_side_data(*out_->streams[map_[size_t(input_.video_index())]], hdr_);
  if (hdr_params_) return;
  const std::string container = container_title(out_->oformat);
  warn_(encoder + " cannot write HDR10's mastering display and light level records into the video: " +
        (container_keeps ? "they are kept in the " + container + " container only"
                         : "they are lost (the " + container + " container cannot store them either)"));
}

void VideoOutput::copy_other_streams() {
  const AVFormatContext &in = input_.container();
  const AVOutputFormat *container = out_->oformat;
  for (unsigned i = 0; i < in.nb_streams; i++) {
    if (int(i) == input_.video_index()) continue;
    const AVStream *ist = in.streams[i];
    const AVCodecParameters *par = ist->codecpar;
    const std::string name = "stream " + std::to_string(i) + " of the input (" + media_name(par->codec_type) + ", " +
                             avcodec_get_name(par->codec_id) + ")";
    // A stream whose packets its demuxer keeps to itself: an MP4's chapter
    // titles (a text track), which it gives as the chapters copied below.
    if (ist->discard == AVDISCARD_ALL) {
      if (in.nb_chapters == 0) warn_(name + ": its demuxer reads nothing of it: not kept");
      continue;
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(ist->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      warn_(name + " is a second video: not kept");
      continue;
    }
    if (ist->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      if (!stores_cover_art(container)) {
        warn_(name + " is cover art, which the " + container_title(container) + " container cannot hold: not kept");
        continue;
      }
      if (std::strcmp(container->name, "matroska") == 0) {
        attach_cover(*ist);
        continue;
      }
    }
    const std::vector<const AVStream *> kept(out_->streams, out_->streams + out_->nb_streams);
    if (!holds(container, kept, *ist)) {
      warn_(name + ": the " + container_title(container) + " container cannot hold it: not kept");
      continue;
    }
    AVStream *ost = avformat_new_stream(out_.get(), nullptr);
    if (!ost || avcodec_parameters_copy(ost->codecpar, par) < 0) throw std::bad_alloc();
    // another container may tag the codec its own way
    if (std::strcmp(container->name, in.iformat->name) != 0) ost->codecpar->codec_tag = 0;
    ost->time_base = ist->time_base;
    copy_stream_extras(ist, ost, true);
    map_[i] = ost->index;
  }
}

// Matroska keeps cover art as an attachment named cover.*, which readers
// show as the file's picture; its muxer would write a one-frame video.
void VideoOutput::attach_cover(const AVStream &ist) {
  const AVPacket &picture = ist.attached_pic;
  const bool png = ist.codecpar->codec_id == AV_CODEC_ID_PNG;
  if (picture.size <= 0 || (!png && ist.codecpar->codec_id != AV_CODEC_ID_MJPEG)) {
    warn_("the cover art (" + std::string(avcodec_get_name(ist.codecpar->codec_id)) + ") cannot be attached: not kept");
    return;
  }
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost) throw std::bad_alloc();
  ost->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  ost->codecpar->codec_id = ist.codecpar->codec_id;
  ost->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(size_t(picture.size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ost->codecpar->extradata) throw std::bad_alloc();
  std::memcpy(ost->codecpar->extradata, picture.data, size_t(picture.size));
  ost->codecpar->extradata_size = picture.size;
  av_dict_copy(&ost->metadata, ist.metadata, 0);
  av_dict_set(&ost->metadata, "filename", png ? "cover.png" : "cover.jpg", 0);
  av_dict_set(&ost->metadata, "mimetype", png ? "image/png" : "image/jpeg", 0);
}

void VideoOutput::copy_chapters() {
  const AVFormatContext &in = input_.container();
  if (in.nb_chapters == 0) return;
  auto **chapters = static_cast<AVChapter **>(av_calloc(in.nb_chapters, sizeof(AVChapter *)));
  if (!chapters) throw std::bad_alloc();
  out_->chapters = chapters;
  for (unsigned i = 0; i < in.nb_chapters; i++) {
    const AVChapter *c = in.chapters[i];
    auto *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!copy) throw std::bad_alloc();
    copy->id = c->id;
    copy->time_base = c->time_base;
    copy->start = c->start;
    copy->end = c->end;
    av_dict_copy(&copy->metadata, c->metadata, 0);
    out_->chapters[out_->nb_chapters++] = copy;
  }
}

int VideoOutput::write_bytes(void *opaque, uint8_t *buf, int size) {  // FFmpeg 5 declares buf writable
  auto *self = static_cast<VideoOutput *>(opaque);
  try {
    self->file_->write({buf, size_t(size)});
  } catch (const std::exception &) {
    self->io_error_ = std::current_exception();
    return AVERROR(EIO);
  }
  return size;
}

int64_t VideoOutput::seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<VideoOutput *>(opaque);
  if (whence & AVSEEK_SIZE) return -1;
  return self->file_->seek(offset, whence & ~AVSEEK_FORCE);
}

void VideoOutput::start(OutputFile &file) {
  file_ = &file;
  io_ = new_io(true, this, nullptr, write_bytes, file.seekable() ? seek : nullptr);
  out_->pb = io_.get();
  const LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR) said_ = text;
  });
  const int rc = avformat_write_header(out_.get(), &header_options_);
  if (rc < 0) fail("cannot write the " + container_title(out_->oformat) + " container's header", rc);
  said_.clear();
}

void VideoOutput::mux(AVPacket *packet) {
  Timings::Scope scope(timings_, Timings::write);
  const int rc = av_interleaved_write_frame(out_.get(), packet);
  if (rc < 0) fail("write failed", rc);
}

void VideoOutput::drain_encoder() {
  const AVStream *ost = out_->streams[map_[size_t(input_.video_index())]];
  for (;;) {
    int rc;
    {
      Timings::Scope scope(timings_, Timings::encode);
      rc = avcodec_receive_packet(enc_.get(), packet_.get());
    }
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail("encoding failed", rc);
    // encoders leave it unset; without it an MP4's last frame has no length, and the track ends a frame early
    if (packet_->duration <= 0 && enc_->framerate.num > 0)
      packet_->duration = av_rescale_q(1, av_inv_q(enc_->framerate), enc_->time_base);
    av_packet_rescale_ts(packet_.get(), enc_->time_base, ost->time_base);
    packet_->stream_index = ost->index;
    mux(packet_.get());
  }
}

// The tinted frame turned as asked and in the encoder's pixel format, where the two differ.
AVFrame *VideoOutput::for_encoder(AVFrame *frame) {
  if (turn_) {
    if (!turned_) turned_ = new_frame();
    turn_frame(*frame, turn_, *turned_);
    frame = turned_.get();
  }
  if (enc_->pix_fmt == frame->format) return frame;
  if (!sws_) {
    sws_ = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                          enc_->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws_) fail("cannot convert the tinted frames for the encoder", 0);
    converted_ = new_frame();
    converted_->format = enc_->pix_fmt;
    converted_->width = frame->width;
    converted_->height = frame->height;
    if (av_frame_get_buffer(converted_.get(), 0) < 0) throw std::bad_alloc();
  }
  if (av_frame_make_writable(converted_.get()) < 0) throw std::bad_alloc();
  sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, converted_->data, converted_->linesize);
  av_frame_copy_props(converted_.get(), frame);
  return converted_.get();
}

void VideoOutput::write_frame(AVFrame *frame) {
  AVFrame *send = for_encoder(frame);
  send->pts = av_rescale_q(frame->pts, input_.video().time_base, enc_->time_base);
  int rc;
  {
    Timings::Scope scope(timings_, Timings::encode);
    rc = avcodec_send_frame(enc_.get(), send);
  }
  if (rc < 0) fail("encoding failed", rc);
  drain_encoder();
}

void VideoOutput::write_packet(AVPacket *packet) {
  const int from = packet->stream_index;
  const int to = from >= 0 && size_t(from) < map_.size() ? map_[size_t(from)] : -1;
  if (to < 0) return;
  av_packet_rescale_ts(packet, input_.container().streams[from]->time_base, out_->streams[to]->time_base);
  packet->stream_index = to;
  packet->pos = -1;
  mux(packet);
}

void VideoOutput::finish() {
  avcodec_send_frame(enc_.get(), nullptr);
  drain_encoder();
  const LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR) said_ = text;
  });
  int rc = av_write_trailer(out_.get());
  if (rc < 0) fail("write failed", rc);
  avio_flush(io_.get());
  if (io_->error < 0) fail("write failed", io_->error);
}

}  // namespace morvane
