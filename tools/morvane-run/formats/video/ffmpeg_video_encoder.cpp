#include "formats/video/ffmpeg_video_encoder.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "formats/video/ffmpeg_muxer.h"
#include "formats/video/ffmpeg_rotate.h"

namespace morvane {
namespace {

struct ParametersDeleter {
  void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
using Parameters = std::unique_ptr<AVCodecParameters, ParametersDeleter>;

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

// Encoders that count in frames: the frame rate is their time base (Theora
// given an MP4's 1/16000 writes three packets of 25 frames).
bool counts_frames(AVCodecID id) {
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_THEORA;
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


}  // namespace

VideoEncoder::VideoEncoder(const AVFormatContext &input, const DecodedVideo &video, AVFormatContext &out,
                           const EncoderChoice &choice, bool apply_rotation, const Warn &warn, Timings *timings)
    : input_(input), video_(video), out_(out), choice_(choice), apply_rotation_(apply_rotation), warn_(warn),
      timings_(timings) {
  plan_rotation();
  open();
  packet_ = new_packet();
}

// SVT-AV1 closed before its end of stream, or given its end before any
// frame, waits for ever for packets it will never make (a failure after a
// few frames, a cut file): it is given a frame and its end, and what it
// then makes is thrown away.
VideoEncoder::~VideoEncoder() {
  if (enc_ && !ended_ && std::strcmp(enc_->codec->name, "libsvtav1") == 0) {
    AVFrame *blank = sent_ ? nullptr : av_frame_alloc();
    if (blank) {
      blank->format = enc_->pix_fmt;
      blank->width = enc_->width;
      blank->height = enc_->height;
      blank->pts = 0;
    }
    const bool given = sent_ || (blank && av_frame_get_buffer(blank, 0) == 0 && avcodec_send_frame(enc_.get(), blank) == 0);
    av_frame_free(&blank);
    if (given && avcodec_send_frame(enc_.get(), nullptr) == 0)
      while (avcodec_receive_packet(enc_.get(), packet_.get()) == 0) av_packet_unref(packet_.get());
  }
  sws_freeContext(sws_);
}

// The encoder a user would expect for the input's codec, where the output
// container takes it; else the container's own default. What --codec names
// must fit the container, and the settings the encoder.
const AVCodec *VideoEncoder::choose_encoder() const {
  const AVCodecContext &dec = *video_.decoder;
  const AVCodecID input = video_.stream->codecpar->codec_id;
  auto params = [&](const AVCodec *c) { return video_parameters(c->id, dec.width, dec.height, video_.tinted); };
  auto fits = [&](const AVCodec *c) { return c && could_hold(out_.oformat, *params(c)); };
  const std::string container = container_title(out_.oformat);
  const AVCodec *chosen = nullptr;
  if (choice_.codec) {
    chosen = encoder_named(*choice_.codec, AVMEDIA_TYPE_VIDEO);
    if (!chosen) throw std::runtime_error(no_encoder_named(*choice_.codec, AVMEDIA_TYPE_VIDEO));
    if (!fits(chosen)) {
      const std::string others = containers_holding(*params(chosen));
      throw std::runtime_error("the " + container + " container cannot hold " + avcodec_get_name(chosen->id) + " video" +
                               (others.empty() ? "" : ": " + others + " would"));
    }
  }
  struct Family {
    AVCodecID id;
    const char *encoder;
  } families[] = {{AV_CODEC_ID_H264, "libx264"},    {AV_CODEC_ID_HEVC, "libx265"}, {AV_CODEC_ID_VP9, "libvpx-vp9"},
                  {AV_CODEC_ID_VP8, "libvpx"},      {AV_CODEC_ID_AV1, "libsvtav1"}, {AV_CODEC_ID_FFV1, "ffv1"},
                  {AV_CODEC_ID_MPEG4, "mpeg4"},     {AV_CODEC_ID_PRORES, "prores_ks"},
                  {AV_CODEC_ID_MJPEG, "mjpeg"},     {AV_CODEC_ID_RAWVIDEO, "rawvideo"}};
  for (const auto &f : families)
    if (!chosen && f.id == input)
      if (const AVCodec *c = avcodec_find_encoder_by_name(f.encoder); fits(c)) chosen = c;
  if (const AVCodec *c = avcodec_find_encoder(input); !chosen && fits(c)) chosen = c;
  if (const AVCodec *c = avcodec_find_encoder(out_.oformat->video_codec); !chosen && fits(c)) chosen = c;
  if (!chosen) throw std::runtime_error("no video encoder for the " + container + " container");
  check_video_settings(chosen, choice_);
  check_frame_size(chosen, dec.width, dec.height);
  return chosen;
}

// The display matrix's turn: applied to the pixels when asked, else kept
// where the container stores it, else named in a warning.
void VideoEncoder::plan_rotation() {
  const Turn t = display_turn(*video_.stream);
  if (t.quarters == 0 && t.exact) return;
  if (apply_rotation_) {
    if (!t.exact)
      throw std::runtime_error("--apply-rotation makes quarter turns, and this video's display matrix asks for it " +
                               t.said());
    check_turnable(video_.tinted, t.quarters);
    turn_ = t.quarters;
  } else if (!stores_rotation(out_.oformat)) {
    warn_("the video is shown " + t.said() + " (its display matrix), which the " + container_title(out_.oformat) +
          " container cannot store: players will show it as stored" +
          (t.exact ? " (--apply-rotation turns the pixels instead)" : ""));
  }
}

Codec VideoEncoder::setup(const AVCodec *codec, int threads, int spare, AVDictionary **opts) const {
  const AVStream &ist = *video_.stream;
  const AVCodecContext &dec = *video_.decoder;
  Codec enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::bad_alloc();
  AVCodecContext *e = enc.get();
  const bool sideways = turn_ % 2 != 0;
  e->width = sideways ? dec.height : dec.width;
  e->height = sideways ? dec.width : dec.height;
  AVRational sar = ist.sample_aspect_ratio.num ? ist.sample_aspect_ratio : dec.sample_aspect_ratio;
  if (sideways && sar.num) sar = av_inv_q(sar);
  e->sample_aspect_ratio = sar;
  e->pix_fmt = offers(codec, video_.tinted) ? video_.tinted : avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, video_.tinted, 0, nullptr);
  const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext *>(&input_), const_cast<AVStream *>(&ist), nullptr);
  e->framerate = rate;
  e->time_base = ist.time_base;
  // Those that count in frames want the frame rate as their time base (and
  // MPEG-1 and 2 take rates their standard has not then); YUV4MPEG2 writes it as its rate.
  if (rate.num && (counts_frames(codec->id) || std::strcmp(out_.oformat->name, "yuv4mpegpipe") == 0)) {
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
  if (out_.oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  video_quality_options(e, codec, choice_, opts);
  own_parameters(codec->name, threads, spare, hdr_params_, opts);
  return enc;
}

void VideoEncoder::open() {
  const AVCodec *codec = choose_encoder();
  const Frame none = new_frame();
  hdr_ = hdr_records(*video_.stream, video_.first ? *video_.first : *none);
  if (hdr_.any()) hdr_params_ = hdr_encoder_params(codec->name, hdr_);
  enc_ = open_with_threads([&](int threads, int spare, AVDictionary **opts) { return setup(codec, threads, spare, opts); },
                           std::string("cannot open the ") + codec->name + " encoder", encoder_threads(codec->name));
  if (enc_->pix_fmt != video_.tinted)
    warn_(std::string(codec->name) + " does not take " + av_get_pix_fmt_name(video_.tinted) +
          ": the tinted frames are converted to " + av_get_pix_fmt_name(enc_->pix_fmt));
  add_stream();
  if (hdr_.any()) keep_hdr(codec->name);
}

void VideoEncoder::add_stream() {
  const AVStream &ist = *video_.stream;
  out_stream_ = avformat_new_stream(&out_, nullptr);
  if (!out_stream_) throw std::bad_alloc();
  if (avcodec_parameters_from_context(out_stream_->codecpar, enc_.get()) < 0) throw std::bad_alloc();
  out_stream_->time_base = enc_->time_base;
  out_stream_->avg_frame_rate = ist.avg_frame_rate;
  out_stream_->r_frame_rate = ist.r_frame_rate;
  copy_stream_extras(ist, *out_stream_, turn_ == 0);
}

// HDR10's records into the encoded video where the encoder writes them, and
// beside the stream where the container stores them; a warning says where
// they are lost.
void VideoEncoder::keep_hdr(const std::string &encoder) {
  const bool container_keeps = stores_hdr(out_.oformat);
  if (container_keeps) add_hdr_side_data(*out_stream_, hdr_);
  if (hdr_params_) return;
  const std::string container = container_title(out_.oformat);
  warn_(encoder + " cannot write HDR10's mastering display and light level records into the video: " +
        (container_keeps ? "they are kept in the " + container + " container only"
                         : "they are lost (the " + container + " container cannot store them either)"));
}

// The tinted frame turned as asked and in the encoder's pixel format, where the two differ.
AVFrame *VideoEncoder::for_encoder(AVFrame *frame) {
  if (turn_) {
    if (!turned_) turned_ = new_frame();
    turn_frame(*frame, turn_, *turned_);
    frame = turned_.get();
  }
  if (enc_->pix_fmt == frame->format) return frame;
  if (!sws_) {
    sws_ = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                          enc_->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws_) throw std::runtime_error("cannot convert the tinted frames for the encoder");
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

void VideoEncoder::encode(AVFrame *frame, const Mux &mux) {
  AVFrame *send = nullptr;
  if (frame) {
    send = for_encoder(frame);
    send->pts = av_rescale_q(frame->pts, video_.stream->time_base, enc_->time_base);
  }
  int rc;
  {
    Timings::Scope scope(timings_, Timings::encode);
    rc = avcodec_send_frame(enc_.get(), send);
  }
  (frame ? sent_ : ended_) = true;
  if (rc < 0 && rc != AVERROR_EOF) throw std::runtime_error("encoding failed: " + av_error(rc));
  drain(mux);
}

void VideoEncoder::drain(const Mux &mux) {
  for (;;) {
    int rc;
    {
      Timings::Scope scope(timings_, Timings::encode);
      rc = avcodec_receive_packet(enc_.get(), packet_.get());
    }
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) throw std::runtime_error("encoding failed: " + av_error(rc));
    // encoders leave it unset; without it an MP4's last frame has no length, and the track ends a frame early
    if (packet_->duration <= 0 && enc_->framerate.num > 0)
      packet_->duration = av_rescale_q(1, av_inv_q(enc_->framerate), enc_->time_base);
    av_packet_rescale_ts(packet_.get(), enc_->time_base, out_stream_->time_base);
    packet_->stream_index = out_stream_->index;
    mux(packet_.get());
  }
}

}  // namespace morvane
