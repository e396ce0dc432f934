#include "formats/video/ffmpeg_input.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <unistd.h>

namespace morvane {
namespace {

bool is_mov(const AVInputFormat *f) { return std::strncmp(f->name, "mov,", 4) == 0; }
bool is_matroska(const AVInputFormat *f) { return std::strncmp(f->name, "matroska", 8) == 0; }
bool is_named(const AVInputFormat *f, const char *name) { return std::strcmp(f->name, name) == 0; }

// Where a program stream of packs of DVD's sector size has its second.
constexpr int64_t second_pack = 2048;

// Matroska's per-track DURATION tag ("00:00:04.021000000"), in seconds; 0 when absent.
double duration_tag(const AVStream &st) {
  const AVDictionaryEntry *tag = av_dict_get(st.metadata, "DURATION", nullptr, 0);
  int h = 0, m = 0;
  double s = 0;
  if (!tag || std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &s) != 3) return 0;
  return h * 3600.0 + m * 60.0 + s;
}

std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// A video decoder for `st`, its errors counted into `errors`, not opened.
Codec video_decoder(const AVStream &st, const AVCodec *decoder, DecoderErrors *errors, int threads) {
  Codec c(avcodec_alloc_context3(decoder));
  if (!c) throw std::bad_alloc();
  if (avcodec_parameters_to_context(c.get(), st.codecpar) < 0) throw std::bad_alloc();
  c->thread_count = threads;
  c->pkt_timebase = st.time_base;
  c->err_recognition = AV_EF_CAREFUL | AV_EF_CRCCHECK;  // damage is found, not only concealed
  c->opaque = errors;
  return c;
}

// Whether a decoded frame is damaged, as note_frame tells it: concealed, or
// come with errors of the decoder's, counted from the first packet on.
bool damaged_frame(const AVFrame &frame, const DecoderErrors &errors, int64_t &errors_seen) {
  const int64_t count = errors.count.load();
  const bool damaged = frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) || count > errors_seen;
  errors_seen = count;
  return damaged;
}

}  // namespace

// libavformat reads through the InputFile the format was told from, so that
// standard input loses none of the bytes already read.
int VideoInput::read_packet(void *opaque, uint8_t *buf, int size) {
  auto *self = static_cast<VideoInput *>(opaque);
  try {
    const size_t n = self->file_.read(buf, size_t(size));
    if (n == 0) return AVERROR_EOF;
    // a pipe's length and first bytes (container_cut), which only its reading tells
    self->bytes_read_ += int64_t(n);
    if (!self->file_.regular() && self->lead_.size() < lead_size)
      self->lead_.insert(self->lead_.end(), buf, buf + std::min(n, lead_size - self->lead_.size()));
    return int(n);
  } catch (const std::exception &) {
    self->io_error_ = std::current_exception();
    return AVERROR(EIO);
  }
}

int64_t VideoInput::seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<VideoInput *>(opaque);
  if (whence & AVSEEK_SIZE) return self->file_.size();
  FILE *f = self->file_.regular_file();
  if (fseeko(f, offset, whence & ~AVSEEK_FORCE) != 0) return -1;
  return ftello(f);
}

VideoInput::VideoInput(InputFile &in, bool keep_partial, Timings *timings, const Further &further)
    : file_(in), keep_partial_(keep_partial), timings_(timings) {
  const LogWatch watch(listener());
  open_container();
  choose_video();
  open_decoder();
  open_further(further);
  frame_ = new_frame();
  read_first_frame();
}

// What the libraries say while this input reads: the last error, for the
// messages, and Matroska's word that the file stops inside an element.
LogWatch::Heard VideoInput::listener() {
  return [this](int level, const std::string &text) {
    if (text.find("File ended prematurely") != std::string::npos) ended_prematurely_ = true;
    // a packet cut off, whose mark a parser may lose before the packet reaches us
    if (int stream; std::sscanf(text.c_str(), "Packet corrupt (stream = %d", &stream) == 1) corrupt_stream_ = stream;
    if (level <= AV_LOG_ERROR) said_ = text;
  };
}

void VideoInput::fail(const std::string &what, int rc) const {
  if (io_error_) std::rethrow_exception(io_error_);
  std::string text = what + (rc ? ": " + av_error(rc) : "");
  if (!said_.empty() && text.find(said_) == std::string::npos) text += " (" + said_ + ")";
  throw std::runtime_error(text);
}

void VideoInput::open_container() {
  io_ = new_io(false, this, read_packet, nullptr, file_.regular() ? seek : nullptr);
  AVFormatContext *ctx = avformat_alloc_context();
  if (!ctx) throw std::bad_alloc();
  ctx->pb = io_.get();
  int rc = avformat_open_input(&ctx, nullptr, nullptr, nullptr);  // frees ctx when it fails
  if (rc < 0 && (file_.regular() || avio_feof(io_.get())))
    if (const std::string cut = riff_cut(); !cut.empty()) {
      said_.clear();
      fail(cut, 0);
    }
  if (rc < 0 && said_.find("moov atom not found") != std::string::npos) {
    said_.clear();
    fail("an MP4 or MOV without its index (moov): the file is cut short, or its writing was never finished", 0);
  }
  if (rc < 0) fail("not a picture or video morvane-run reads", rc);
  in_.reset(ctx);
  if ((rc = avformat_find_stream_info(ctx, nullptr)) < 0) fail("unreadable streams", rc);
  ends_.resize(ctx->nb_streams);
}

// The best video stream that is not a picture attached as cover art.
void VideoInput::choose_video() {
  AVFormatContext *ctx = in_.get();
  int found = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder_, 0);
  const bool cover = found >= 0 && (ctx->streams[found]->disposition & AV_DISPOSITION_ATTACHED_PIC);
  if (cover) {
    found = AVERROR_STREAM_NOT_FOUND;
    for (unsigned i = 0; i < ctx->nb_streams && found < 0; i++) {
      const AVStream *st = ctx->streams[i];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        found = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, int(i), -1, &decoder_, 0);
    }
  }
  if (found == AVERROR_STREAM_NOT_FOUND)
    fail(cover ? "no video stream to tint: its picture is cover art attached to the sound" : "no video stream to tint", 0);
  if (found < 0 || !decoder_) fail("no decoder for its video", found < 0 ? found : 0);
  video_ = found;
}

// FFmpeg's decoders start a thread a core and one, sixteen at most. The
// encoder, and the reading and writing, start their threads after them: on
// a system that limits threads, as many as the decoder's are left to them.
ThreadNeeds VideoInput::decoder_threads() {
  const int own = int(std::min(17u, std::max(1u, std::thread::hardware_concurrency()) + 1));
  return {own, own + 2};
}

void VideoInput::open_decoder() {
  const AVStream *st = in_->streams[video_];
  const AVPixelFormat pix = AVPixelFormat(st->codecpar->format);
  VideoFormat f;
  if (!layout_of(pix, f)) explain_unknown_format(pix);
  dec_ = open_with_threads([&](int threads, int, AVDictionary **) { return video_decoder(*st, decoder_, &errors_, threads); },
                           "cannot open the video decoder", decoder_threads());
  tinted_pix_ = with_chroma(pix, f.bits);
  stream_range_ = dec_->color_range;
  stream_space_ = dec_->colorspace;
}

// The further video streams asked for, each with a decoder of its own.
void VideoInput::open_further(const Further &wanted) {
  if (!wanted) return;
  for (unsigned i = 0; i < in_->nb_streams; i++) {
    const AVStream *st = in_->streams[i];
    if (int(i) == video_ || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC) || !wanted(int(i)))
      continue;
    const std::string leave_out = ": --drop video (or --drop " + std::to_string(i) + ") leaves it out";
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) fail(stream_name(int(i)) + ": no decoder for it" + leave_out, 0);
    const AVPixelFormat pix = AVPixelFormat(st->codecpar->format);
    VideoFormat f;
    if (!layout_of(pix, f))
      fail(stream_name(int(i)) + " is in " + (pix == AV_PIX_FMT_NONE ? "no pixel format the probe learnt" : av_get_pix_fmt_name(pix)) +
               ": only Y'CbCr and grey of 8 to 16 bits are tinted" + leave_out,
           0);
    auto v = std::make_unique<FurtherVideo>();
    v->index = int(i);
    v->dec = open_with_threads(
        [&](int threads, int, AVDictionary **) { return video_decoder(*st, codec, &v->errors, threads); },
        "cannot open the decoder of " + stream_name(int(i)), decoder_threads());
    v->tinted = with_chroma(pix, f.bits);
    v->range = v->dec->color_range;
    v->space = v->dec->colorspace;
    further_.push_back(std::move(v));
  }
}

VideoInput::FurtherVideo *VideoInput::further(int index) const {
  for (const auto &v : further_)
    if (v->index == index) return v.get();
  return nullptr;
}

bool VideoInput::waiting_for_further() const {
  return std::any_of(further_.begin(), further_.end(), [](const auto &v) { return !v->first; });
}

// A stream whose pixel format the probe could not learn: no frame of it
// decoded in the probe, which says more about the file than about its pixels.
void VideoInput::explain_unknown_format(AVPixelFormat pix) const {
  if (pix != AV_PIX_FMT_NONE)
    fail(std::string("video in ") + av_get_pix_fmt_name(pix) + ": only Y'CbCr and grey of 8 to 16 bits are tinted", 0);
  if (is_mov(in_->iformat) && !file_.regular())
    fail("an MP4 or MOV whose index (moov) comes after its media cannot be read from a pipe: give its file name, "
         "or remake it with -movflags +faststart",
         0);
  fail(std::string("no frame of its ") + avcodec_get_name(in_->streams[video_]->codecpar->codec_id) +
           " video decodes: the file's start may be cut off, or its index wrong",
       0);
}

// Reads until the first frame is out, keeping what comes before it for
// read(): the output is set up from that frame (its side data, its tags).
void VideoInput::read_first_frame() {
  const Emit keep = [this](VideoItem item) {
    ahead_.push_back(std::move(item));
    return true;
  };
  Step s = Step::more;
  while (!first_ && s == Step::more) s = step(keep);
  // the further streams' first frames too, where they come soon (their HDR records)
  while (first_ && s == Step::more && waiting_for_further() && ahead_.size() < 64) s = step(keep);
  if (!first_ && s == Step::end) {
    if (flush(keep)) {
      if (first_) note_late_errors();
      check_ends();
    }
    ended_ = true;
  }
  if (!first_) fail("no frame of its video decodes", 0);
}

int64_t VideoInput::total_frames() const {
  const AVStream *st = in_->streams[video_];
  if (st->nb_frames > 0) return st->nb_frames;
  const AVRational rate = av_guess_frame_rate(in_.get(), in_->streams[video_], nullptr);
  if (in_->duration > 0 && rate.num > 0) return av_rescale(in_->duration, rate.num, int64_t(rate.den) * AV_TIME_BASE);
  return 0;
}

std::optional<DecodedVideo> VideoInput::decoded_video(int index) const {
  if (index == video_) return DecodedVideo{in_->streams[video_], dec_.get(), tinted_pix_, first_.get()};
  if (const FurtherVideo *v = further(index)) return DecodedVideo{in_->streams[index], v->dec.get(), v->tinted, v->first.get()};
  return std::nullopt;
}

VideoFormat VideoInput::frame_format(const AVFrame &frame, int stream) const {
  const FurtherVideo *v = stream >= 0 && stream != video_ ? further(stream) : nullptr;
  VideoFormat f;
  if (!layout_of(AVPixelFormat(frame.format), f))
    throw std::runtime_error(std::string("a frame in ") + av_get_pix_fmt_name(AVPixelFormat(frame.format)) +
                             ", which is not tinted");
  f.width = frame.width;
  f.height = frame.height;
  const AVColorRange range = frame.color_range != AVCOL_RANGE_UNSPECIFIED ? frame.color_range : v ? v->range : stream_range_;
  f.full_range = range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P ||
                 frame.format == AV_PIX_FMT_YUVJ422P || frame.format == AV_PIX_FMT_YUVJ444P;
  f.matrix = matrix_of(frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : v ? v->space : stream_space_);
  return f;
}

std::string VideoInput::stream_name(int index) const {
  const AVCodecParameters *par = in_->streams[index]->codecpar;
  const char *kind = av_get_media_type_string(par->codec_type);
  return "stream " + std::to_string(index) + " (" + (kind ? kind : "data") + ", " + avcodec_get_name(par->codec_id) + ")";
}

// A packet's length where the container gives none, in the stream's time
// base: a frame at the stream's rate, a sound frame at its sample rate.
int64_t VideoInput::usual_duration(int index) const {
  AVStream *st = in_->streams[index];
  const AVCodecParameters *par = st->codecpar;
  AVRational length{0, 1};
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational rate = av_guess_frame_rate(in_.get(), st, nullptr);
    if (rate.num > 0) length = av_inv_q(rate);
  } else if (par->frame_size > 0 && par->sample_rate > 0) {
    length = {par->frame_size, par->sample_rate};
  }
  return length.num ? av_rescale_q(1, length, st->time_base) : 0;
}

// One packet read and handed on, a video packet through the decoder.
VideoInput::Step VideoInput::step(const Emit &emit) {
  said_.clear();  // what a failure quotes is what this packet met
  Packet pkt = new_packet();
  int rc;
  {
    Timings::Scope scope(timings_, Timings::read);
    rc = av_read_frame(in_.get(), pkt.get());
  }
  if (rc == AVERROR_EOF) return Step::end;
  if (rc < 0) {
    if (io_error_) std::rethrow_exception(io_error_);
    return cut_short("reading failed after frame " + std::to_string(decoded_), rc) ? Step::more : Step::stop;
  }
  const int index = pkt->stream_index;
  if (index < 0 || size_t(index) >= ends_.size()) return Step::more;  // a stream that appeared mid-file: not kept
  StreamEnd &e = ends_[size_t(index)];
  e.packets++;
  const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (pkt->duration > 0) e.last_duration = pkt->duration;
  if (ts != AV_NOPTS_VALUE) e.end = std::max(e.end, ts + (pkt->duration > 0 ? pkt->duration : usual_duration(index)));
  if ((pkt->flags & AV_PKT_FLAG_CORRUPT) && !corrupt_packet(*pkt)) return Step::stop;
  if (index == video_) {
    if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) video_packets_++;
    if (pkt->pos >= 0) video_data_end_ = pkt->pos + pkt->size;
    return decode(pkt.get(), emit) ? Step::more : Step::stop;
  }
  if (FurtherVideo *v = further(index)) return decode_further(*v, pkt.get(), emit) ? Step::more : Step::stop;
  if (pkt->flags & AV_PKT_FLAG_CORRUPT) return Step::more;  // kept out, with keep_partial
  return emit(VideoItem{nullptr, std::move(pkt)}) ? Step::more : Step::stop;
}

// A packet the demuxer marks corrupt (cut off, or failing its checks): an
// error, or with keep_partial counted and let through to the decoder (other
// streams' are left out).
bool VideoInput::corrupt_packet(const AVPacket &packet) {
  const std::string what = "an incomplete packet in " + stream_name(packet.stream_index) + " after frame " +
                           std::to_string(decoded_) + ": the file is cut short or damaged";
  if (!keep_partial_) fail(what, 0);
  corrupt_packets_++;
  return true;
}

// A packet to the decoder (null: the end), and the frames it has ready.
bool VideoInput::decode(const AVPacket *packet, const Emit &emit) {
  int sent;
  {
    Timings::Scope scope(timings_, Timings::decode);
    sent = avcodec_send_packet(dec_.get(), packet);
  }
  if (sent == AVERROR_INVALIDDATA && packet) {
    damaged(decoded_ + 1, "damaged video data at frame " + std::to_string(decoded_ + 1), sent);
  } else if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) {
    return cut_short("decoding failed at frame " + std::to_string(decoded_ + 1), sent);
  }
  return drain_decoder(emit);
}

// Frames the decoder has ready; false when it has stopped on damaged data
// or the reading is to stop.
bool VideoInput::drain_decoder(const Emit &emit) {
  for (;;) {
    int rc;
    {
      Timings::Scope scope(timings_, Timings::decode);
      rc = avcodec_receive_frame(dec_.get(), frame_.get());
    }
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return cut_short("decoding failed at frame " + std::to_string(decoded_ + 1), rc);
    note_frame();
    set_timestamp(*frame_);
    Frame decoded = new_frame();
    av_frame_move_ref(decoded.get(), frame_.get());
    if (!first_) {
      first_ = new_frame();
      if (av_frame_ref(first_.get(), decoded.get()) < 0) throw std::bad_alloc();
    }
    if (!emit(VideoItem{std::move(decoded), nullptr, video_})) return false;
  }
}

// A packet of a further video stream to its decoder (null: the end), and the
// frames it has ready, damage found as in the first's.
bool VideoInput::decode_further(FurtherVideo &v, const AVPacket *packet, const Emit &emit) {
  const std::string at = " in " + stream_name(v.index) + " at frame ";
  int rc;
  {
    Timings::Scope scope(timings_, Timings::decode);
    rc = avcodec_send_packet(v.dec.get(), packet);
  }
  if (rc == AVERROR_INVALIDDATA && packet) {
    if (!keep_partial_) fail("damaged video data" + at + std::to_string(v.decoded + 1), rc);
    v.damaged++;
  } else if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    return cut_short("decoding failed" + at + std::to_string(v.decoded + 1), rc);
  }
  for (;;) {
    {
      Timings::Scope scope(timings_, Timings::decode);
      rc = avcodec_receive_frame(v.dec.get(), frame_.get());
    }
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return cut_short("decoding failed" + at + std::to_string(v.decoded + 1), rc);
    if (++v.decoded, damaged_frame(*frame_, v.errors, v.errors_seen)) {
      if (!keep_partial_) fail("damaged video data" + at + std::to_string(v.decoded), 0);
      v.damaged++;
    }
    Frame decoded = new_frame();
    av_frame_move_ref(decoded.get(), frame_.get());
    if (!v.first) {
      v.first = new_frame();
      if (av_frame_ref(v.first.get(), decoded.get()) < 0) throw std::bad_alloc();
    }
    if (!emit(VideoItem{std::move(decoded), nullptr, v.index})) return false;
  }
}

// Every decoder's last frames; false when the reading is to stop.
bool VideoInput::flush(const Emit &emit) {
  if (!decode(nullptr, emit)) return false;
  for (const auto &v : further_)
    if (!decode_further(*v, nullptr, emit)) return false;
  return true;
}

// A frame the decoder had to conceal, or one that came with errors of the
// decoder's, is damaged. Errors count from the first packet on, whichever of
// the decoder's threads says them: a frame thread may say them while the
// frames before are handed out, so the frame named is the one that came
// with them (which may vary from run to run), but no error goes uncounted.
void VideoInput::note_frame() {
  decoded_++;
  if (damaged_frame(*frame_, errors_, errors_seen_)) damaged(decoded_, "damaged video data at frame " + std::to_string(decoded_), 0);
}

// Errors the decoder said after the last frame it gave, for frames it then
// dropped; once the decoder is drained.
void VideoInput::note_late_errors() {
  const int64_t errors = errors_.count.load();
  if (errors == errors_seen_) return;
  errors_seen_ = errors;
  if (!keep_partial_) damaged(decoded_ + 1, "damaged video data after frame " + std::to_string(decoded_), 0);
  late_errors_ = true;
}

// Damage an error, or with keep_partial counted. Damage met at the end of
// a file whose container shows it cut is the cut, and said so.
void VideoInput::damaged(int64_t frame, const std::string &what, int rc) {
  if (!keep_partial_) {
    if (avio_feof(in_->pb))
      if (const std::string cut = container_cut(); !cut.empty()) {
        said_.clear();
        fail(cut, 0);
      }
    fail(what, rc);
  }
  if (!damaged_++) first_damaged_ = frame;
}

// Each frame leaves with a timestamp after the one before: a frame whose
// packet had none (an MPEG-PS's last, often) or repeats one gets the one
// before and a frame's length, since an encoder refuses it otherwise.
void VideoInput::set_timestamp(AVFrame &frame) {
  int64_t &ts = frame.best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE || (last_timestamp_ != AV_NOPTS_VALUE && ts <= last_timestamp_)) {
    const int64_t start = video().start_time != AV_NOPTS_VALUE ? video().start_time : 0;
    ts = last_timestamp_ == AV_NOPTS_VALUE ? start : last_timestamp_ + std::max<int64_t>(1, usual_duration(video_));
  }
  last_timestamp_ = ts;
}

// A file cut short: an error, or with keep_partial the end of the reading,
// what came before written whole.
bool VideoInput::cut_short(const std::string &what, int rc) {
  if (!keep_partial_) fail(what, rc);
  partial_ = what + (rc ? ": " + av_error(rc) : "") + "; the " + std::to_string(decoded_) + " frames before it are written";
  stopped_ = true;
  return false;
}

// A file cut short mostly ends without an error: its streams stop before
// the ends its container gives them. Every stream is held to its own: the
// MP4 family's track durations, Matroska's DURATION tags, give or take half
// a packet; where the container's header gives the file's length (FLV,
// MXF), the latest stream is held to that. Some containers give their own length
// or show their end missing (container_cut): an AVI's RIFF header, and its
// header's frame and sample counts only past its first RIFF (OpenDML, read
// from a pipe), since a muxer counts in them the empty chunks it writes for
// gaps, which the demuxer hands on as nothing. Matroska also says when the
// file stops inside an element. (Packet counts are no measure: an edit list
// leaves packets out.)
void VideoInput::check_ends() {
  if (ended_prematurely_) {
    said_.clear();  // the demuxer's words are the message's
    cut_short("the file ends early: it stops inside a Matroska element that its header says goes on", 0);
    return;
  }
  if (corrupt_stream_ >= 0 && unsigned(corrupt_stream_) < in_->nb_streams && corrupt_packets_ == 0) {
    // heard, but its packet came through a parser without the mark
    if (!keep_partial_) {
      said_.clear();
      fail("an incomplete packet in " + stream_name(corrupt_stream_) + ": the file is cut short or damaged", 0);
    }
    corrupt_packets_++;
  }
  if (const std::string cut = container_cut(); !cut.empty()) {
    said_.clear();
    cut_short(cut, 0);
    return;
  }
  const AVInputFormat *format = in_->iformat;
  const bool avi = is_named(format, "avi") && avi_beyond_riff();
  // (an ASF's play duration may run past its streams' ends: its length is told by container_cut)
  const bool per_stream = is_mov(format) || is_matroska(format) || is_named(format, "avi") || is_named(format, "asf");
  double latest = 0, longest = 0;  // of every stream's end, and packet
  for (unsigned i = 0; i < in_->nb_streams; i++) {
    const AVStream *st = in_->streams[i];
    const StreamEnd &e = ends_[i];
    const AVMediaType kind = st->codecpar->codec_type;
    // sound and pictures: the sparse streams' (subtitles, data) lengths need not end with a packet
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) || (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO))
      continue;
    const double tb = av_q2d(st->time_base);
    const double start = st->start_time != AV_NOPTS_VALUE ? st->start_time * tb : 0;
    double declared = 0, seen = e.packets ? e.end * tb : start;
    latest = std::max(latest, seen);
    if (is_mov(format) && st->duration > 0) {
      declared = st->duration * tb;  // a span from the stream's start
      seen -= start;
    } else if (is_matroska(format)) {
      declared = duration_tag(*st);  // an end
    } else if (avi && st->nb_frames > 0) {
      declared = start + double(st->nb_frames) * tb;  // the header's count, in units of the time base
    }
    const double packet = (e.last_duration > 0 ? e.last_duration : usual_duration(int(i))) * tb;
    longest = std::max(longest, packet);
    const double slack = 0.5 * packet + 0.001;
    if (declared > 0 && seen < declared - slack) {
      cut_short("the file ends early: " + stream_name(int(i)) + " stops at " + seconds_text(seen) + " of " + seconds_text(declared),
                0);
      return;
    }
  }
  if (!per_stream && in_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && in_->duration > 0) {
    const double declared = double(in_->duration) / AV_TIME_BASE;
    if (latest < declared - longest - 0.001)
      cut_short("the file ends early: its streams stop at " + seconds_text(latest) + " of the " + seconds_text(declared) +
                    " its header gives",
                0);
  }
}

// The input's length: a file's size, or what a pipe gave up to its end.
int64_t VideoInput::length() const { return file_.regular() ? file_.size() : bytes_read_; }

// `size` bytes of the input from `at`, fewer where it has fewer: a file's
// read again, a pipe's as they went by (its first lead_size).
std::vector<unsigned char> VideoInput::leading(int64_t at, size_t size) const {
  std::vector<unsigned char> bytes;
  if (FILE *f = file_.regular_file()) {
    bytes.resize(size);
    const ssize_t n = at < 0 ? -1 : pread(fileno(f), bytes.data(), size, at);
    bytes.resize(n > 0 ? size_t(n) : 0);
  } else if (at >= 0 && size_t(at) < lead_.size()) {
    bytes.assign(lead_.begin() + at, lead_.begin() + std::min(lead_.size(), size_t(at) + size));
  }
  return bytes;
}

namespace {

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// An AVI's first RIFF and the media list within it, as its header gives
// them, and where the last chunk its OpenDML index names ends (-1 where it
// gives none: a header never gone back to, no such index, or no AVI).
struct RiffLengths {
  int64_t riff_end = -1, movi_end = -1, indexed_end = -1;
};
RiffLengths riff_lengths(const std::vector<unsigned char> &lead) {
  RiffLengths r;
  if (lead.size() < 12 || std::memcmp(lead.data(), "RIFF", 4) != 0 || std::memcmp(lead.data() + 8, "AVI ", 4) != 0)
    return r;
  const uint32_t riff = le32(lead.data() + 4);
  if (riff == 0 || riff == 0xFFFFFFFF) return r;  // never written
  r.riff_end = 8 + int64_t(riff);
  auto find = [&](const char *id, size_t from) {
    return size_t(std::search(lead.begin() + ptrdiff_t(from), lead.end(), id, id + 4) - lead.begin());
  };
  if (const size_t movi = find("movi", 12); movi < lead.size() && std::memcmp(&lead[movi - 8], "LIST", 4) == 0)
    r.movi_end = int64_t(movi) + le32(&lead[movi - 4]);
  // each stream's super index (an index of indexes): an entry for each RIFF's index chunk, its place and size
  for (size_t at = find("indx", 12); at + 32 <= lead.size(); at = find("indx", at + 4)) {
    const unsigned char *x = &lead[at];
    if (le32(x + 8) >> 16 != 0 || x[8] != 4) continue;  // four longs an entry, an index of indexes
    const uint32_t entries = le32(x + 12);
    for (size_t e = 0; e < entries && at + 48 + 16 * e <= lead.size(); e++)
      r.indexed_end = std::max<int64_t>(r.indexed_end, int64_t(le64(x + 32 + 16 * e)) + le32(x + 40 + 16 * e));
  }
  return r;
}

}  // namespace

// An AVI as long as its first RIFF chunk says, but for what follows its
// media there (the index), and reaching the last index chunk its OpenDML
// index names (one at the end of each further RIFF's media); "" when it
// is, or the file is no AVI or its writer never filled in the length. For a
// file, each further RIFF as long as it says too.
std::string VideoInput::riff_cut() const {
  const RiffLengths r = riff_lengths(leading(0, lead_size));
  const int64_t size = length();
  auto cut = [&](int64_t declared) {
    return "the file ends early: its RIFF header says " + std::to_string(declared) + " bytes, and it has " + std::to_string(size);
  };
  if (r.riff_end < 0) return "";
  if (size < r.indexed_end)
    return "the file ends early: its OpenDML index says it goes on to byte " + std::to_string(r.indexed_end) + ", and it has " +
           std::to_string(size);
  if (size < r.riff_end) return r.movi_end > 0 && r.movi_end <= r.riff_end && size >= r.movi_end ? "" : cut(r.riff_end);
  if (!file_.regular()) return "";
  for (int64_t at = r.riff_end + (r.riff_end & 1); at < size;) {
    const std::vector<unsigned char> head = leading(at, 12);
    if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "AVIX", 4) != 0)
      return "";  // no further RIFF: what the first one holds is whole
    const int64_t end = at + 8 + le32(head.data() + 4);
    if (size < end) return cut(end);
    at = end + (end & 1);
  }
  return "";
}

// Whether an AVI goes on past its first RIFF where neither an OpenDML index
// nor its further RIFFs' lengths can be read (from a pipe): its header's
// counts are then what tells a cut.
bool VideoInput::avi_beyond_riff() const {
  const RiffLengths r = riff_lengths(leading(0, lead_size));
  if (r.riff_end < 0 || r.indexed_end >= 0 || file_.regular() || length() <= r.riff_end) return false;
  const std::vector<unsigned char> next = leading(r.riff_end + (r.riff_end & 1), 12);
  return next.size() < 12 || (std::memcmp(next.data(), "RIFF", 4) == 0 && std::memcmp(next.data() + 8, "AVIX", 4) == 0);
}

// An ASF as long as its file properties say, but for what follows its data
// object (the index); "" when it is, or it is broadcast (its length unknown
// as it is written) or no ASF. FFmpeg's demuxer drops the play duration of
// a file whose length is not the one its header gives, so the length is
// what tells a cut.
std::string VideoInput::asf_cut() const {
  static const unsigned char header_id[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  static const unsigned char properties_id[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  static const unsigned char data_id[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  const std::vector<unsigned char> lead = leading(0, lead_size);
  if (lead.size() < 30 || std::memcmp(lead.data(), header_id, 16) != 0) return "";
  const uint64_t header_size = le64(lead.data() + 16);
  uint64_t declared = 0;
  for (uint64_t at = 30; at + 24 <= std::min<uint64_t>(header_size, lead.size());) {
    const uint64_t object = le64(lead.data() + at + 16);
    if (object < 24) return "";
    if (std::memcmp(lead.data() + at, properties_id, 16) == 0 && at + 92 <= lead.size()) {
      if (le32(lead.data() + at + 88) & 1) return "";  // broadcast: its sizes are not known as it is written
      declared = le64(lead.data() + at + 40);
    }
    at += object;
  }
  const int64_t size = length();
  if (declared == 0 || uint64_t(size) >= declared) return "";
  const std::vector<unsigned char> data = leading(int64_t(header_size), 24);
  if (data.size() == 24 && std::memcmp(data.data(), data_id, 16) == 0 && le64(data.data() + 16) > 0 &&
      uint64_t(size) >= header_size + le64(data.data() + 16))
    return "";  // only the index after the data is cut
  return "the file ends early: its header says " + std::to_string(declared) + " bytes, and it has " + std::to_string(size);
}

// What a container shows of its own end at the end of the file, where it
// has one: a transport stream is whole packets of 188 bytes (192 in M2TS,
// 204 with error correction); a program stream whose packs are of 2048
// bytes (DVD's sectors, and FFmpeg's own) is whole packs; an AVI is as long
// as its RIFF header says, an ASF as its header says; a YUV4MPEG2 stream
// ends with a whole frame. "" when it is whole, or the container has no such end.
std::string VideoInput::container_cut() const {
  const AVInputFormat *format = in_->iformat;
  const int64_t size = length();
  if (is_named(format, "avi")) return riff_cut();
  if (is_named(format, "asf")) return asf_cut();
  if (is_named(format, "mpegts")) {
    const auto head = file_.head();
    const bool m2ts = head.size() > 4 && head[0] != 0x47 && head[4] == 0x47;
    if (!m2ts && (head.empty() || head[0] != 0x47)) return "";  // something before its first packet
    if (m2ts ? size % 192 == 0 : size % 188 == 0 || size % 204 == 0) return "";
    return "the file ends early: its last transport packet stops after " +
           std::to_string(size % (m2ts ? 192 : 188)) + " of its " + (m2ts ? "192" : "188") + " bytes";
  }
  if (is_named(format, "mpeg") && size % second_pack != 0) {
    const unsigned char pack_start[4] = {0, 0, 1, 0xba};
    const std::vector<unsigned char> second = leading(second_pack, 4);
    // a pack, or a packet of FFmpeg's own MPEG-1 streams, which put a pack header before some of them
    const auto head = file_.head();
    const bool starts = second.size() == 4 && second[0] == 0 && second[1] == 0 && second[2] == 1 && second[3] >= 0xBA;
    if (head.size() < 4 || std::memcmp(head.data(), pack_start, 4) != 0 || !starts)
      return "";  // packs of other sizes
    return "the file ends early: its last pack stops after " + std::to_string(size % second_pack) + " of its " +
           std::to_string(second_pack) + " bytes";
  }
  if (is_named(format, "yuv4mpegpipe") && video_data_end_ >= 0 && size > video_data_end_)
    return "frame " + std::to_string(video_packets_ + 1) + ": truncated";
  return "";
}

void VideoInput::read(const Emit &emit) {
  const LogWatch watch(listener());  // on the reading thread
  while (!ahead_.empty()) {
    VideoItem item = std::move(ahead_.front());
    ahead_.pop_front();
    if (!emit(std::move(item))) return;
  }
  if (ended_ || stopped_) return;
  Step s;
  while ((s = step(emit)) == Step::more) {
  }
  if (s == Step::stop) return;
  if (flush(emit)) {
    note_late_errors();
    check_ends();
  }
}

int64_t VideoInput::start_pts() const {
  const AVStream &st = video();
  if (st.start_time != AV_NOPTS_VALUE) return st.start_time;
  return first_->best_effort_timestamp != AV_NOPTS_VALUE ? first_->best_effort_timestamp : 0;
}

double VideoInput::duration() const {
  const AVStream &st = video();
  if (st.duration > 0) return double(st.duration) * av_q2d(st.time_base);
  return in_->duration > 0 ? double(in_->duration) / AV_TIME_BASE : 0;
}

// A container without an index (a transport or program stream) seeks by
// the timestamps of its packets, and may land after the key frame a frame
// needs, or after the last one: the frames from a key frame on are taken,
// and when the first key frame comes past the target the seek goes a
// second further back, then two, four ..., until it has tried from before
// the first frame.
Frame VideoInput::frame_at(double seconds) {
  const LogWatch watch(listener());
  const AVStream &st = video();
  const int64_t start = start_pts();
  const int64_t target = start + int64_t(std::llround(std::max(0.0, seconds) / av_q2d(st.time_base)));
  const int64_t second = std::max<int64_t>(1, std::llround(1 / av_q2d(st.time_base)));
  const int64_t frame_step = std::max<int64_t>(1, usual_duration(video_));
  ahead_.clear();
  ended_ = true;  // read() is over for this input
  said_.clear();
  Frame got = new_frame();
  Packet pkt = new_packet();
  for (int64_t back = 0;; back = back ? 2 * back : second) {
    const bool last_try = target - back < start;
    if (int rc = av_seek_frame(in_.get(), video_, target - back, AVSEEK_FLAG_BACKWARD); rc < 0)
      if ((rc = av_seek_frame(in_.get(), video_, start, AVSEEK_FLAG_BACKWARD)) < 0) fail("cannot seek", rc);
    avcodec_flush_buffers(dec_.get());
    Frame shown;         // the latest frame not past the target
    bool keyed = false;   // a key frame has come: what follows decodes whole
    bool placed = false;  // a frame of a known time has come since
    bool too_late = false;
    int64_t last = AV_NOPTS_VALUE;  // the time of `shown`
    // A frame is taken from the decoder; true once one past the target has come.
    auto take = [&]() -> bool {
      for (;;) {
        const int rc = avcodec_receive_frame(dec_.get(), got.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
        if (rc < 0) fail("decoding failed", rc);
        int64_t pts = got->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE && last != AV_NOPTS_VALUE) pts = last + frame_step;  // shown after the one before
        if (!keyed) {
          if (!got->key_frame && got->pict_type != AV_PICTURE_TYPE_I && !last_try) continue;
          keyed = true;
          // Without a time of its own (an MPEG-PS's pictures may carry none)
          // the key frame's time after a seek is its packet's decoding time,
          // before its showing: it is decoded from, not shown.
          if (got->pts == AV_NOPTS_VALUE && !last_try) continue;
        }
        if (!placed) {
          placed = true;
          if (pts != AV_NOPTS_VALUE && pts > target && !last_try) return too_late = true;
        }
        if (shown && pts != AV_NOPTS_VALUE && pts > target) return true;
        shown = std::exchange(got, new_frame());
        last = pts;
        if (pts != AV_NOPTS_VALUE && pts >= target) return true;
      }
    };
    bool done = false;
    while (!done) {
      const int rc = av_read_frame(in_.get(), pkt.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        if (io_error_) std::rethrow_exception(io_error_);
        break;  // cut short: the frames that came before it
      }
      const bool ours = pkt->stream_index == video_;
      if (ours) avcodec_send_packet(dec_.get(), pkt.get());  // damage shows, as it does in a player
      av_packet_unref(pkt.get());
      done = ours && take();
    }
    if (!done) {
      avcodec_send_packet(dec_.get(), nullptr);
      take();
    }
    if (shown && !too_late) return shown;
    if (last_try) break;
  }
  fail("no frame decodes at " + seconds_text(seconds), 0);
}

std::string VideoInput::partial() const {
  std::string text = partial_;
  auto add = [&](const std::string &more) { text += (text.empty() ? "" : "; ") + more; };
  if (damaged_) {
    // frames the decoder dropped: packets that gave none (but for those an edit list leaves out)
    const int64_t lost = video_packets_ - decoded_;
    add(std::to_string(damaged_) + " of " + std::to_string(decoded_) + " frames were damaged (the first at frame " +
        std::to_string(first_damaged_) + "): written as the decoder concealed them" +
        (lost > 0 ? "; " + std::to_string(lost) + " could not be decoded at all" : ""));
  }
  if (late_errors_) add("the decoder reported errors after frame " + std::to_string(decoded_) + ", for frames it dropped");
  if (corrupt_packets_)
    add(std::to_string(corrupt_packets_) + (corrupt_packets_ == 1 ? " packet was" : " packets were") +
        " marked corrupt by the demuxer");
  for (const auto &v : further_)
    if (v->damaged)
      add(std::to_string(v->damaged) + " frames of " + stream_name(v->index) +
          " were damaged: written as the decoder concealed them");
  return text.empty() ? text : text + " (--keep-partial)";
}

}  // namespace morvane
