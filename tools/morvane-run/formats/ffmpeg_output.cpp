/*
 * Re-encodes one video stream of an input and copies the others into a new container through
 * libavformat. The constructor picks the container, opens the encoder, makes the output streams
 * and fills map_, which turns an input stream index into an output one. start() must come next,
 * since it attaches the I/O and writes the header; then write_frame() and write_packet() as data
 * comes, and finish() last. Frames go through for_encoder(), the encoder and drain_encoder(), and
 * both encoded and copied packets end in mux(). An exception from the output file waits in
 * io_error_ while libavformat's C code returns, and fail() throws it again.
 */
#include "formats/ffmpeg_output.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <stdexcept>

namespace morvane {
namespace {

// The encoder a user would expect for the input's codec, where the output
// container takes it; else the container's own default.
const AVCodec *choose_encoder(const AVOutputFormat *container, AVCodecID input, const EncoderChoice &choice) {
  if (choice.codec) {
    // The name is tried as an encoder's own first ("libx264"), then as a codec's ("h264"), which
    // gets libavcodec's default encoder for it.
    const AVCodec *c = avcodec_find_encoder_by_name(choice.codec->c_str());
    if (!c) {
      const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(choice.codec->c_str());
      if (d) c = avcodec_find_encoder(d->id);
    }
    // The name of an audio or subtitle encoder resolves too, so the type is checked before a video
    // stream is built on it.
    if (!c || c->type != AVMEDIA_TYPE_VIDEO) throw std::runtime_error("no video encoder named '" + *choice.codec + "'");
    return c;
  }
  struct Family {
    AVCodecID id;
    const char *encoder;
  } families[] = {{AV_CODEC_ID_H264, "libx264"},    {AV_CODEC_ID_HEVC, "libx265"}, {AV_CODEC_ID_VP9, "libvpx-vp9"},
                  {AV_CODEC_ID_VP8, "libvpx"},      {AV_CODEC_ID_AV1, "libsvtav1"}, {AV_CODEC_ID_FFV1, "ffv1"},
                  {AV_CODEC_ID_MPEG4, "mpeg4"},     {AV_CODEC_ID_PRORES, "prores_ks"},
                  {AV_CODEC_ID_MJPEG, "mjpeg"},     {AV_CODEC_ID_RAWVIDEO, "rawvideo"}};
  // The query answers 1 for yes, 0 for no and a negative code where the container cannot tell;
  // only a plain 1 counts. An encoder that this FFmpeg was built without falls through to the
  // rules below.
  for (const auto &f : families)
    if (f.id == input && avformat_query_codec(container, f.id, FF_COMPLIANCE_NORMAL) == 1)
      if (const AVCodec *c = avcodec_find_encoder_by_name(f.encoder)) return c;
  if (avformat_query_codec(container, input, FF_COMPLIANCE_NORMAL) == 1)
    if (const AVCodec *c = avcodec_find_encoder(input)) return c;
  // A container without a video codec of its own finds no encoder here and ends in the exception.
  const AVCodec *c = avcodec_find_encoder(container->video_codec);
  if (!c) throw std::runtime_error(std::string("no video encoder for the ") + container->name + " container");
  return c;
}

// Settings that keep the picture as the eye sees it; --crf changes the quality.
void quality_options(const AVCodec *codec, const EncoderChoice &choice, AVDictionary **opts) {
  const std::string name = codec->name;
  // The user's value wins over the fallback: with libx264, --crf 30 sets 30 and no --crf sets 18.
  auto crf = [&](int fallback) { av_dict_set_int(opts, "crf", choice.crf.value_or(fallback), 0); };
  if (name == "libx264" || name == "libx265") {
    crf(18);
    av_dict_set(opts, "preset", "medium", 0);
  } else if (name == "libvpx-vp9" || name == "libvpx") {
    crf(name == "libvpx" ? 10 : 24);
    // libvpx-vp9 takes crf as constant quality only when the target bitrate is 0.
    av_dict_set(opts, "b", "0", 0);
    av_dict_set(opts, "row-mt", "1", 0);
    av_dict_set(opts, "deadline", "good", 0);
    av_dict_set(opts, "cpu-used", "4", 0);
  } else if (name == "libsvtav1" || name == "libaom-av1") {
    crf(28);
  } else if (choice.crf) {
    // avcodec_open2 leaves an option the encoder does not know in the dictionary and does not fail
    // on it.
    av_dict_set_int(opts, "crf", *choice.crf, 0);
  }
}

// libavutil gives null for a type it has no name for, and null must not reach the string
// concatenation of a warning.
const char *media_name(AVMediaType t) {
  const char *n = av_get_media_type_string(t);
  return n ? n : "data";
}

void copy_stream_extras(const AVStream *ist, AVStream *ost) {
  av_dict_copy(&ost->metadata, ist->metadata, 0);
  ost->disposition = ist->disposition;
  // rotation (display matrix), stereo and HDR records of the stream
  for (int i = 0; i < ist->nb_side_data; i++) {
    const AVPacketSideData &sd = ist->side_data[i];
    // The output stream owns its own copy of the bytes. If the allocation fails, that record is
    // left out and the loop goes on.
    if (uint8_t *dst = av_stream_new_side_data(ost, sd.type, sd.size)) std::memcpy(dst, sd.data, sd.size);
  }
}

}  // namespace

bool video_container_name(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/tmp/a.b/out" has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const AVOutputFormat *f = av_guess_format(nullptr, path.c_str(), nullptr);
  // image2 is the muxer for still pictures and answers to names such as "a.png".
  return f && f->video_codec != AV_CODEC_ID_NONE && std::strcmp(f->name, "image2") != 0;
}

VideoOutput::VideoOutput(const VideoInput &input, const std::string &path, const EncoderChoice &choice,
                         const Warn &warn, Timings *timings)
    : input_(input), choice_(choice), warn_(warn), timings_(timings) {
  const AVOutputFormat *container = video_container_name(path) ? av_guess_format(nullptr, path.c_str(), nullptr) : nullptr;
  if (!container) {
    // a pipe or a device: the input's container, by the first of its names ("mov,mp4,m4a,...")
    const std::string names = input.container().iformat->name;
    // With no comma find gives npos, and substr keeps the whole name. A demuxer may have no muxer
    // of the same name, which leaves container null for the next line.
    container = av_guess_format(names.substr(0, names.find(',')).c_str(), nullptr, nullptr);
  }
  if (!container) container = av_guess_format("matroska", nullptr, nullptr);
  AVFormatContext *ctx = nullptr;
  const int rc = avformat_alloc_output_context2(&ctx, container, nullptr, nullptr);
  if (rc < 0 || !ctx) fail("cannot make the container", rc);
  // out_ takes ownership before the steps below, so the context is freed if one of them throws.
  out_.reset(ctx);
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // 10-bit YUV4MPEG2 and the like
  // This goes first: it sizes map_ to the input's streams, and copy_other_streams() then writes
  // into it.
  open_encoder(container);
  copy_other_streams();
  av_dict_copy(&ctx->metadata, input.container().metadata, 0);
  copy_chapters();
  packet_ = new_packet();
}

// sws_ is a plain pointer and stays null when no frame needed converting, which sws_freeContext
// accepts.
VideoOutput::~VideoOutput() { sws_freeContext(sws_); }

// The output file's own exception comes before rc, which would say no more than EIO. With rc 0 the
// message stands alone.
void VideoOutput::fail(const std::string &what, int rc) const {
  if (io_error_) std::rethrow_exception(io_error_);
  throw std::runtime_error(what + (rc ? ": " + av_error(rc) : ""));
}

void VideoOutput::open_encoder(const AVOutputFormat *container) {
  const AVStream &ist = input_.video();
  const AVCodecContext &dec = input_.decoder();
  const AVCodec *codec = choose_encoder(container, ist.codecpar->codec_id, choice_);
  enc_.reset(avcodec_alloc_context3(codec));
  if (!enc_) throw std::bad_alloc();
  AVCodecContext *e = enc_.get();
  const AVPixelFormat tinted = input_.tinted_pixel_format();
  e->width = dec.width;
  e->height = dec.height;
  // A numerator of 0 means an unknown aspect ratio, so the decoder's is taken then.
  e->sample_aspect_ratio = ist.sample_aspect_ratio.num ? ist.sample_aspect_ratio : dec.sample_aspect_ratio;
  e->pix_fmt = tinted;
  if (codec->pix_fmts) {
    bool offered = false;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++) offered |= *p == tinted;
    if (!offered) {
      // Picks the listed format that loses least; the 0 says that alpha does not count in the
      // choice.
      e->pix_fmt = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, tinted, 0, nullptr);
      warn_(std::string(codec->name) + " does not take " + av_get_pix_fmt_name(tinted) +
            ": the tinted frames are converted to " + av_get_pix_fmt_name(e->pix_fmt));
    }
  }
  const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext *>(&input_.container()),
                                              const_cast<AVStream *>(&ist), nullptr);
  e->framerate = rate;
  e->time_base = ist.time_base;
  // A rate of 25/1 gives a time base of 1/25, one tick a frame. MPEG-4 part 2 holds the
  // denominator in 16 bits, so a base such as 1/90000 would be refused.
  if (codec->id == AV_CODEC_ID_MPEG4 && rate.num) e->time_base = av_inv_q(rate);  // MPEG-4 part 2 wants a coarse one
  e->color_range = dec.color_range;
  e->colorspace = dec.colorspace;
  e->color_primaries = dec.color_primaries;
  e->color_trc = dec.color_trc;
  e->chroma_sample_location = dec.chroma_sample_location;
  e->field_order = dec.field_order;
  e->thread_count = 0;
  // Such containers, MP4 and Matroska among them, keep the codec's headers in their own. The flag
  // has to be set before avcodec_open2, which makes the extradata by it.
  if (out_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary *opts = nullptr;
  quality_options(codec, choice_, &opts);
  const int rc = avcodec_open2(e, codec, &opts);
  // Freed before the check of rc, because fail() throws and unused options may remain after
  // success as well.
  av_dict_free(&opts);
  if (rc < 0) fail(std::string("cannot open the ") + codec->name + " encoder", rc);
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost) throw std::bad_alloc();
  // Copied once the encoder is open, as the extradata does not exist earlier.
  if (avcodec_parameters_from_context(ost->codecpar, e) < 0) throw std::bad_alloc();
  // This is a request: avformat_write_header may choose another time base, which is why packets
  // are rescaled just before muxing.
  ost->time_base = e->time_base;
  ost->avg_frame_rate = ist.avg_frame_rate;
  ost->r_frame_rate = ist.r_frame_rate;
  copy_stream_extras(&ist, ost);
  // Streams that still have -1 when the constructor is done are the ones write_packet() drops.
  map_.assign(input_.container().nb_streams, -1);
  map_[size_t(input_.video_index())] = ost->index;
}

void VideoOutput::copy_other_streams() {
  const AVFormatContext &in = input_.container();
  for (unsigned i = 0; i < in.nb_streams; i++) {
    if (int(i) == input_.video_index()) continue;
    const AVStream *ist = in.streams[i];
    const AVCodecParameters *par = ist->codecpar;
    // Cover art is a video stream as well; its disposition tells it from a second video, and it is
    // copied.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(ist->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      warn_("stream " + std::to_string(i) + " of the input is a second video: not kept");
      continue;
    }
    if (avformat_query_codec(out_->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 1 &&
        par->codec_type != AVMEDIA_TYPE_ATTACHMENT) {
      warn_("stream " + std::to_string(i) + " of the input (" + media_name(par->codec_type) + ", " +
            avcodec_get_name(par->codec_id) + "): the " + out_->oformat->name + " container cannot hold it: not kept");
      continue;
    }
    AVStream *ost = avformat_new_stream(out_.get(), nullptr);
    if (!ost || avcodec_parameters_copy(ost->codecpar, par) < 0) throw std::bad_alloc();
    // another container may tag the codec its own way
    if (std::strcmp(out_->oformat->name, in.iformat->name) != 0) ost->codecpar->codec_tag = 0;
    ost->time_base = ist->time_base;
    copy_stream_extras(ist, ost);
    map_[i] = ost->index;
  }
}

void VideoOutput::copy_chapters() {
  const AVFormatContext &in = input_.container();
  if (in.nb_chapters == 0) return;
  // libavutil's allocator is needed, because freeing the context frees this array and its
  // chapters.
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
    // Counted only when complete, so the context frees exactly the finished chapters if a later
    // allocation throws.
    out_->chapters[out_->nb_chapters++] = copy;
  }
}

// Runs inside libavformat's C code, which no C++ exception may cross. The exception is kept and
// EIO returned; the libavformat call then fails, and fail() throws the kept one.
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
  // AVSEEK_SIZE asks for the file's size instead of moving; a negative answer says that it is not
  // known.
  if (whence & AVSEEK_SIZE) return -1;
  return self->file_->seek(offset, whence & ~AVSEEK_FORCE);
}

void VideoOutput::start(OutputFile &file) {
  file_ = &file;
  // With no seek callback avio marks the output as not seekable, so a muxer knows that it cannot
  // go back to patch its header.
  io_ = new_io(true, this, nullptr, write_bytes, file.seekable() ? seek : nullptr);
  out_->pb = io_.get();
  const int rc = avformat_write_header(out_.get(), nullptr);
  if (rc < 0) fail("cannot write the container's header", rc);
}

void VideoOutput::mux(AVPacket *packet) {
  Timings::Scope scope(timings_, Timings::write);
  // Packets are held back to interleave the streams by decoding time. The call takes over the
  // packet's reference and leaves it blank, so packet_ can be filled again.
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
    // EAGAIN means that the encoder wants another frame first, EOF that it has been flushed and is
    // empty. One frame may thus yield no packet or several.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail("encoding failed", rc);
    // From the encoder's ticks to the muxer's: pts 3 at 1/25 becomes 10800 at 1/90000.
    av_packet_rescale_ts(packet_.get(), enc_->time_base, ost->time_base);
    packet_->stream_index = ost->index;
    mux(packet_.get());
  }
}

// The tinted frame in the encoder's pixel format, where the two differ.
AVFrame *VideoOutput::for_encoder(AVFrame *frame) {
  if (enc_->pix_fmt == frame->format) return frame;
  // Made from the first frame and then kept, so later frames must have its size and format.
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
  // The encoder may still hold the last converted frame; this gives converted_ a buffer of its own
  // before it is overwritten.
  if (av_frame_make_writable(converted_.get()) < 0) throw std::bad_alloc();
  sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, converted_->data, converted_->linesize);
  av_frame_copy_props(converted_.get(), frame);
  return converted_.get();
}

void VideoOutput::write_frame(AVFrame *frame) {
  AVFrame *send = for_encoder(frame);
  // Without a conversion `send` is the caller's own frame, whose pts is changed here.
  send->pts = av_rescale_q(frame->pts, input_.video().time_base, enc_->time_base);
  int rc;
  {
    Timings::Scope scope(timings_, Timings::encode);
    rc = avcodec_send_frame(enc_.get(), send);
  }
  if (rc < 0) fail("encoding failed", rc);
  // Emptied after each frame, since an encoder whose output is full refuses the next one with
  // EAGAIN.
  drain_encoder();
}

void VideoOutput::write_packet(AVPacket *packet) {
  const int from = packet->stream_index;
  // An index beyond the map, as of a stream found after the output was made, counts as not kept.
  const int to = from >= 0 && size_t(from) < map_.size() ? map_[size_t(from)] : -1;
  if (to < 0) return;
  av_packet_rescale_ts(packet, input_.container().streams[from]->time_base, out_->streams[to]->time_base);
  packet->stream_index = to;
  // The packet's byte position in the input means nothing in the output; -1 is unknown.
  packet->pos = -1;
  mux(packet);
}

void VideoOutput::finish() {
  // A null frame starts the flush: the frames held back for reordering come out until EOF.
  avcodec_send_frame(enc_.get(), nullptr);
  drain_encoder();
  int rc = av_write_trailer(out_.get());
  if (rc < 0) fail("write failed", rc);
  avio_flush(io_.get());
  // avio_flush returns nothing, so a failure in writing the last buffered bytes shows only here.
  if (io_->error < 0) fail("write failed", io_->error);
}

}  // namespace morvane
