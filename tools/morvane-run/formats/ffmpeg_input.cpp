/*
 * Turns an InputFile into a sequence of decoded video frames and untouched packets of the other
 * streams. The constructor opens the container, then the decoder, and refuses an unsupported pixel
 * layout before read is called. read pulls packets one by one, drains the decoder after each video
 * packet, flushes it at the end and compares what came with what the file declares. The I/O
 * callback keeps the file's own exception in io_error_, to be rethrown in place of FFmpeg's error
 * code. decoded_ and last_seconds_ carry the progress that the error texts and the final check
 * use.
 */
#include "formats/ffmpeg_input.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstdio>
#include <stdexcept>

namespace morvane {

// libavformat reads through the InputFile the format was told from, so that
// standard input loses none of the bytes already read.
int VideoInput::read_packet(void *opaque, uint8_t *buf, int size) {
  auto *self = static_cast<VideoInput *>(opaque);
  try {
    const size_t n = self->file_.read(buf, size_t(size));
    return n == 0 ? AVERROR_EOF : int(n);
  } catch (const std::exception &) {
    // A C++ exception must not unwind through libavformat's C code, so it waits here while
    // libavformat sees only EIO.
    self->io_error_ = std::current_exception();
    return AVERROR(EIO);
  }
}

int64_t VideoInput::seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<VideoInput *>(opaque);
  // A size query must leave the position alone. This callback is installed only for a regular
  // file, which is what makes regular_file() usable below.
  if (whence & AVSEEK_SIZE) return self->file_.size();
  FILE *f = self->file_.regular_file();
  if (fseeko(f, offset, whence & ~AVSEEK_FORCE) != 0) return -1;
  return ftello(f);
}

VideoInput::VideoInput(InputFile &in, bool keep_partial, Timings *timings)
    : file_(in), keep_partial_(keep_partial), timings_(timings) {
  open_container();
  open_decoder();
  frame_ = new_frame();
}

void VideoInput::fail(const std::string &what, int rc) const {
  // The file's own exception goes first, as it is the cause of FFmpeg's code. With rc 0 there is
  // no FFmpeg text to append.
  if (io_error_) std::rethrow_exception(io_error_);
  throw std::runtime_error(what + (rc ? ": " + av_error(rc) : ""));
}

void VideoInput::open_container() {
  io_ = new_io(false, this, read_packet, nullptr, file_.regular() ? seek : nullptr);
  AVFormatContext *ctx = avformat_alloc_context();
  if (!ctx) throw std::bad_alloc();
  // The demuxer only borrows io_. As io_ is declared before in_, it is destroyed after it, so
  // closing the input never meets a freed I/O context.
  ctx->pb = io_.get();
  int rc = avformat_open_input(&ctx, nullptr, nullptr, nullptr);  // frees ctx when it fails
  if (rc < 0) fail("not a picture or video morvane-run reads", rc);
  in_.reset(ctx);
  if ((rc = avformat_find_stream_info(ctx, nullptr)) < 0) fail("unreadable streams", rc);
  video_ = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder_, 0);
  if (video_ == AVERROR_STREAM_NOT_FOUND) fail("no video stream to tint", 0);
  if (video_ < 0 || !decoder_) fail("no decoder for its video", video_ < 0 ? video_ : 0);
}

void VideoInput::open_decoder() {
  const AVStream *st = in_->streams[video_];
  dec_.reset(avcodec_alloc_context3(decoder_));
  if (!dec_) throw std::bad_alloc();
  int rc = avcodec_parameters_to_context(dec_.get(), st->codecpar);
  if (rc < 0) fail("video parameters", rc);
  // 0 lets libavcodec choose the thread count. Frames may then come out several packets late, one
  // reason why read has to flush at the end.
  dec_->thread_count = 0;
  dec_->pkt_timebase = st->time_base;
  if ((rc = avcodec_open2(dec_.get(), decoder_, nullptr)) < 0) fail("cannot open the video decoder", rc);
  const AVPixelFormat pix = AVPixelFormat(st->codecpar->format);
  VideoFormat f;
  if (!layout_of(pix, f))
    fail(std::string("video in ") + (av_get_pix_fmt_name(pix) ? av_get_pix_fmt_name(pix) : "an unknown format") +
             ": only Y'CbCr and grey of 8 to 16 bits are tinted",
         0);
  tinted_pix_ = with_chroma(pix, f.bits);
  stream_range_ = dec_->color_range;
  stream_space_ = dec_->colorspace;
}

int64_t VideoInput::total_frames() const {
  const AVStream *st = in_->streams[video_];
  if (st->nb_frames > 0) return st->nb_frames;
  const AVRational rate = av_guess_frame_rate(in_.get(), in_->streams[video_], nullptr);
  // The duration counts microseconds: 10 s at 30000/1001 frames a second gives 299.7, which
  // av_rescale rounds to 300.
  if (in_->duration > 0 && rate.num > 0) return av_rescale(in_->duration, rate.num, int64_t(rate.den) * AV_TIME_BASE);
  return 0;
}

VideoFormat VideoInput::frame_format(const AVFrame &frame) const {
  VideoFormat f;
  if (!layout_of(AVPixelFormat(frame.format), f))
    throw std::runtime_error(std::string("a frame in ") + av_get_pix_fmt_name(AVPixelFormat(frame.format)) +
                             ", which is not tinted");
  f.width = frame.width;
  f.height = frame.height;
  const AVColorRange range = frame.color_range != AVCOL_RANGE_UNSPECIFIED ? frame.color_range : stream_range_;
  // The YUVJ formats mean full range by themselves, whatever the colour tag says.
  f.full_range = range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P ||
                 frame.format == AV_PIX_FMT_YUVJ422P || frame.format == AV_PIX_FMT_YUVJ444P;
  f.matrix = matrix_of(frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : stream_space_);
  return f;
}

// Frames the decoder has ready; false when it has stopped on damaged data
// or the reading is to stop.
bool VideoInput::drain_decoder(const std::function<bool(VideoItem)> &emit) {
  for (;;) {
    int rc;
    {
      Timings::Scope scope(timings_, Timings::decode);
      rc = avcodec_receive_frame(dec_.get(), frame_.get());
    }
    // EAGAIN means the decoder wants another packet, AVERROR_EOF that the flush is complete;
    // neither is a failure.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return damaged("decoding failed at frame " + std::to_string(decoded_ + 1), rc);
    const AVStream *ist = in_->streams[video_];
    // Times count from the stream's start: if that is 1.4 s, a frame stamped 2.4 s is at 1.0 s. A
    // frame without a timestamp leaves the previous time standing.
    if (frame_->best_effort_timestamp != AV_NOPTS_VALUE)
      last_seconds_ = (frame_->best_effort_timestamp - (ist->start_time != AV_NOPTS_VALUE ? ist->start_time : 0)) *
                      av_q2d(ist->time_base);
    decoded_++;
    Frame decoded = new_frame();
    // The reference moves into a frame of its own, so the receiver can keep it while frame_ is
    // filled again.
    av_frame_move_ref(decoded.get(), frame_.get());
    if (!emit(VideoItem{std::move(decoded), nullptr})) return false;
  }
}

// A damaged or cut file: an error, or with keep_partial the end of the
// frames, what came before them written whole.
bool VideoInput::damaged(const std::string &what, int rc) {
  // fail throws, so the rest runs only with keep_partial; the false returned then ends the loops
  // of drain_decoder and read.
  if (!keep_partial_) fail(what, rc);
  partial_ = what + ": " + av_error(rc) + "; the " + std::to_string(decoded_) +
             " frames before it are written (--keep-partial)";
  return false;
}

// A file cut short ends without an error of its own: its frames stop
// before the end its header announces.
void VideoInput::check_whole() {
  const AVStream *st = in_->streams[video_];
  const AVRational rate = av_guess_frame_rate(in_.get(), in_->streams[video_], nullptr);
  // Without a known rate, 25 frames a second is assumed for the tolerance below.
  const double frame = rate.num > 0 ? av_q2d(av_inv_q(rate)) : 0.04;
  // The video's own length: the stream's, Matroska's DURATION tag, or the
  // file's when nothing else in it could make the file longer.
  double declared = st->duration != AV_NOPTS_VALUE && st->duration > 0 ? st->duration * av_q2d(st->time_base) : 0;
  int h = 0, m = 0;
  double sec = 0;
  const AVDictionaryEntry *tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
  if (declared <= 0 && tag && std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &sec) == 3) declared = h * 3600.0 + m * 60.0 + sec;
  if (declared <= 0 && in_->nb_streams == 1 && in_->duration > 0) declared = in_->duration / double(AV_TIME_BASE);
  const bool short_count = st->nb_frames > 0 && decoded_ < st->nb_frames;
  // The end may fall short by up to two frames, since declared lengths are not exact. At 25 frames
  // a second and 10 s declared, a last frame at 9.84 s ends at 9.88 s, before 9.92 s, and counts
  // as cut; one at 9.96 s does not.
  const bool short_time = declared > 0 && last_seconds_ + frame < declared - 2 * frame;
  if (!short_count && !short_time) return;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.2f s of %.2f s", last_seconds_ + frame, declared);
  damaged("the file ends early: " + std::to_string(decoded_) + " frames decoded, " +
              (short_count ? std::to_string(st->nb_frames) + " announced" : std::string(seconds)),
          AVERROR_EOF);
}

void VideoInput::read(const std::function<bool(VideoItem)> &emit) {
  Packet pkt = new_packet();
  bool going = true;
  while (going) {
    int rc;
    {
      Timings::Scope scope(timings_, Timings::read);
      rc = av_read_frame(in_.get(), pkt.get());
    }
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // Trouble in reading the file itself is thrown even with keep_partial, which covers only
      // FFmpeg's own errors.
      if (io_error_) std::rethrow_exception(io_error_);
      going = damaged("reading failed after frame " + std::to_string(decoded_), rc);
      break;
    }
    if (pkt->stream_index == video_) {
      int sent;
      {
        Timings::Scope scope(timings_, Timings::decode);
        sent = avcodec_send_packet(dec_.get(), pkt.get());
      }
      if (sent < 0 && sent != AVERROR(EAGAIN))
        going = damaged("decoding failed at frame " + std::to_string(decoded_ + 1), sent);
      else
        going = drain_decoder(emit);
    } else {
      Packet copy = new_packet();
      av_packet_move_ref(copy.get(), pkt.get());
      going = emit(VideoItem{nullptr, std::move(copy)});
    }
    av_packet_unref(pkt.get());
  }
  // The null packet makes the decoder give up the frames it still holds. After a stop, by emit or
  // by damage, nothing is flushed or checked, so the text damaged left in partial_ stays.
  if (going) {
    avcodec_send_packet(dec_.get(), nullptr);
    going = drain_decoder(emit);
  }
  if (going && decoded_ > 0) check_whole();
}

}  // namespace morvane
