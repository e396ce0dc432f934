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


// SVT-AV1 (1.4) waits for ever, in its deinit, for an end of stream it was
// never sent (a run refused after its encoder opened, a write that failed),
// and for ever for its packets after an end of stream that followed no
// frame. So before it is freed it is given a frame where it had none, and
// the end, and what it makes of them is dropped.
void end_stream(AVCodecContext *enc, bool sent_frames) {
  if (!enc || !enc->codec || std::strcmp(enc->codec->name, "libsvtav1") != 0) return;
  if (!sent_frames) {
    const Frame blank = new_frame();
    blank->format = enc->pix_fmt;
    blank->width = enc->width;
    blank->height = enc->height;
    blank->pts = 0;
    if (av_frame_get_buffer(blank.get(), 0) < 0) return;
    for (int p = 0; p < AV_NUM_DATA_POINTERS && blank->buf[p]; p++) std::memset(blank->buf[p]->data, 0, blank->buf[p]->size);
    if (avcodec_send_frame(enc, blank.get()) < 0) return;
  }
  if (avcodec_send_frame(enc, nullptr) < 0) return;  // ended already
  const Packet packet = new_packet();
  while (avcodec_receive_packet(enc, packet.get()) >= 0) av_packet_unref(packet.get());
}

}  // namespace

VideoEncoder::VideoEncoder(const AVFormatContext &input, const DecodedVideo &video, AVFormatContext &out,
                           const EncoderChoice &choice, bool apply_rotation, const Warn &warn, Timings *timings)
    : input_(input), video_(video), out_(out), choice_(choice), apply_rotation_(apply_rotation), warn_(warn),
      timings_(timings) {
  try {
    plan_rotation();
    open();
    packet_ = new_packet();
  } catch (...) {
    end_stream(enc_.get(), false);  // the destructor does not run for what the constructor left
    throw;
  }
}

VideoEncoder::~VideoEncoder() {
  end_stream(enc_.get(), sent_frames_);
  sws_freeContext(sws_);
}

// The encoders a user would expect for the input's codec, where the output
// container's codec table takes it, then the container's own default; or
// the one --codec names, which must fit the container. The first that the
// muxer takes once it is opened is kept (open).
std::vector<const AVCodec *> VideoEncoder::candidates() const {
  const AVCodecContext &dec = *video_.decoder;
  const AVCodecID input = video_.stream->codecpar->codec_id;
  auto params = [&](const AVCodec *c) { return video_parameters(c->id, dec.width, dec.height, video_.tinted); };
  auto fits = [&](const AVCodec *c) { return c && could_hold(out_.oformat, *params(c)); };
  const std::string container = container_title(out_.oformat);
  if (choice_.codec) {
    const AVCodec *chosen = encoder_named(*choice_.codec, AVMEDIA_TYPE_VIDEO);
    if (!chosen) throw std::runtime_error(no_encoder_named(*choice_.codec, AVMEDIA_TYPE_VIDEO));
    if (!fits(chosen)) {
      const std::string others = containers_holding(*params(chosen));
      throw std::runtime_error("the " + container + " container cannot hold " + avcodec_get_name(chosen->id) + " video" +
                               (others.empty() ? "" : ": " + others + " would"));
    }
    return {chosen};
  }
  struct Family {
    AVCodecID id;
    const char *encoder;
  } families[] = {{AV_CODEC_ID_H264, "libx264"},    {AV_CODEC_ID_HEVC, "libx265"}, {AV_CODEC_ID_VP9, "libvpx-vp9"},
                  {AV_CODEC_ID_VP8, "libvpx"},      {AV_CODEC_ID_AV1, "libsvtav1"}, {AV_CODEC_ID_FFV1, "ffv1"},
                  {AV_CODEC_ID_MPEG4, "mpeg4"},     {AV_CODEC_ID_PRORES, "prores_ks"},
                  {AV_CODEC_ID_MJPEG, "mjpeg"},     {AV_CODEC_ID_RAWVIDEO, "rawvideo"}};
  std::vector<const AVCodec *> found;
  auto add = [&](const AVCodec *c) {
    if (fits(c) && std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
  };
  for (const auto &f : families)
    if (f.id == input) add(avcodec_find_encoder_by_name(f.encoder));
  add(avcodec_find_encoder(input));
  add(avcodec_find_encoder(out_.oformat->video_codec));
  if (found.empty()) throw std::runtime_error("no video encoder for the " + container + " container");
  return found;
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
  // MPEG-1 and 2 take rates their standard has not then); so do the
  // containers whose readers time frames by it (x264 states its time base's
  // rate: an MP4's 1/12800 in MPEG-PS read back as 12800 frames a second).
  if (rate.num && (counts_frames(codec->id) || times_frames_by_rate(out_.oformat))) {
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
  const std::vector<const AVCodec *> codecs = candidates();
  const Frame none = new_frame();
  hdr_ = hdr_records(*video_.stream, video_.first ? *video_.first : *none);
  const std::vector<const AVStream *> kept(out_.streams, out_.streams + out_.nb_streams);
  const AVCodec *codec = nullptr;
  for (const AVCodec *candidate : codecs) {
    codec = candidate;
    end_stream(enc_.get(), false);  // the one before, which the muxer did not take
    check_video_settings(codec, choice_);
    check_frame_size(codec, video_.decoder->width, video_.decoder->height);
    hdr_params_ = hdr_.any() ? hdr_encoder_params(codec->name, hdr_) : std::nullopt;
    enc_ = open_with_threads([&](int threads, int spare, AVDictionary **opts) { return setup(codec, threads, spare, opts); },
                             std::string("cannot open the ") + codec->name + " encoder", encoder_threads(codec->name));
    // the muxer asked about what the encoder made: MOV's codec table names VP9, which its muxer takes in MP4 alone
    const std::unique_ptr<AVCodecParameters, ParametersDeleter> made(avcodec_parameters_alloc());
    if (!made || avcodec_parameters_from_context(made.get(), enc_.get()) < 0) throw std::bad_alloc();
    if (holds(out_.oformat, kept, *made)) break;
    if (candidate == codecs.back()) {
      const std::string others =
          containers_where([&](const AVOutputFormat *c) { return c != out_.oformat && holds(c, {}, *made); });
      throw std::runtime_error("the " + container_title(out_.oformat) + " container cannot hold " +
                               avcodec_get_name(codec->id) + " video" + (others.empty() ? "" : ": " + others + " would"));
    }
  }
  if (enc_->pix_fmt != video_.tinted)
    warn_(std::string(codec->name) + " does not take " + av_get_pix_fmt_name(video_.tinted) +
          ": the tinted frames are converted to " + av_get_pix_fmt_name(enc_->pix_fmt));
  constant_rate_ = times_frames_by_rate(out_.oformat) && enc_->framerate.num > 0 &&
                   av_cmp_q(enc_->time_base, av_inv_q(enc_->framerate)) == 0;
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
  name_encoder(*out_stream_, *enc_->codec);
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
    if (constant_rate_ && !at_constant_rate(send, mux)) return;
  }
  send_frame(send, mux);
}

// Where the reader times frames by the rate (the time base is one frame),
// a frame shown for several ticks is sent again for each tick until the
// next, and a second frame in one tick is left out, as ffmpeg's constant
// rate does; false for one left out.
bool VideoEncoder::at_constant_rate(AVFrame *frame, const Mux &mux) {
  if (last_pts_ != AV_NOPTS_VALUE && frame->pts <= last_pts_) return false;
  if (last_pts_ != AV_NOPTS_VALUE && previous_)
    for (int64_t tick = last_pts_ + 1; tick < frame->pts; tick++) {
      const Frame again = new_frame();
      if (av_frame_ref(again.get(), previous_.get()) < 0) throw std::bad_alloc();
      again->pts = tick;
      send_frame(again.get(), mux);
    }
  last_pts_ = frame->pts;
  if (!previous_) previous_ = new_frame();
  av_frame_unref(previous_.get());
  if (av_frame_ref(previous_.get(), frame) < 0) throw std::bad_alloc();
  return true;
}

void VideoEncoder::send_frame(AVFrame *send, const Mux &mux) {
  int rc;
  {
    Timings::Scope scope(timings_, Timings::encode);
    rc = avcodec_send_frame(enc_.get(), send);
  }
  sent_frames_ = sent_frames_ || (send && rc >= 0);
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
