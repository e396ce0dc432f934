#include "formats/video/ffmpeg_transcode.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "formats/video/ffmpeg_muxer.h"

namespace morvane {
namespace {

bool named(const AVOutputFormat *container, const char *name) { return std::strcmp(container->name, name) == 0; }

// The sound codecs to try, the container's usual one first.
std::vector<AVCodecID> sound_codecs(const AVOutputFormat *container) {
  std::vector<AVCodecID> ids;
  if (named(container, "webm")) ids.push_back(AV_CODEC_ID_OPUS);
  if (fragments(container) || named(container, "mpegts") || named(container, "flv")) ids.push_back(AV_CODEC_ID_AAC);
  ids.push_back(container->audio_codec);
  for (AVCodecID id : {AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_MP3, AV_CODEC_ID_MP2, AV_CODEC_ID_AC3}) ids.push_back(id);
  return ids;
}

// ASS and mov_text carry styles (fonts, sizes, colours, placement) that SubRip has no place for.
bool styled(AVCodecID id) { return id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA || id == AV_CODEC_ID_MOV_TEXT; }

std::vector<AVCodecID> text_codecs(const AVOutputFormat *container, AVCodecID source) {
  const AVCodecID first = styled(source) ? AV_CODEC_ID_ASS : AV_CODEC_ID_SUBRIP;
  const AVCodecID second = styled(source) ? AV_CODEC_ID_SUBRIP : AV_CODEC_ID_ASS;
  std::vector<AVCodecID> ids;
  if (named(container, "webm")) ids.push_back(AV_CODEC_ID_WEBVTT);
  if (fragments(container)) ids.push_back(AV_CODEC_ID_MOV_TEXT);
  if (!named(container, "matroska")) ids.push_back(container->subtitle_codec);
  for (AVCodecID id : {first, second, AV_CODEC_ID_WEBVTT, AV_CODEC_ID_MOV_TEXT}) ids.push_back(id);
  return ids;
}

// Whether the encoder can take sound of that many channels: those that list
// their layouts, by the list; the others are asked when they are opened.
bool keeps_channels(const AVCodec *encoder, int channels) {
  if (!encoder->ch_layouts || channels <= 0) return true;
  for (const AVChannelLayout *l = encoder->ch_layouts; l->nb_channels; l++)
    if (l->nb_channels == channels) return true;
  return false;
}

bool bitmap_subtitle(AVCodecID id) {
  const AVCodecDescriptor *d = avcodec_descriptor_get(id);
  return d && (d->props & AV_CODEC_PROP_BITMAP_SUB);
}

// The sample rate the encoder takes nearest the source's: the source's, else the least above it, else its highest.
int rate_for(const AVCodec *encoder, int source) {
  if (!encoder->supported_samplerates || source <= 0) return source > 0 ? source : 48000;
  int above = 0, highest = 0;
  for (const int *r = encoder->supported_samplerates; *r; r++) {
    if (*r == source) return source;
    if (*r > source && (!above || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  return above ? above : highest;
}

// The output stream as a muxer is asked about it: as its encoder made it,
// or before (by `encoder`, of a stream like `source`).
struct Parameters {
  Parameters() : p(avcodec_parameters_alloc()) {
    if (!p) throw std::bad_alloc();
  }
  Parameters(const AVCodec *encoder, const AVCodecParameters &source) : Parameters() {
    p->codec_type = source.codec_type;
    p->codec_id = encoder->id;
    if (source.codec_type != AVMEDIA_TYPE_AUDIO) return;
    p->sample_rate = rate_for(encoder, source.sample_rate);
    if (av_channel_layout_copy(&p->ch_layout, &source.ch_layout) < 0) throw std::bad_alloc();
  }
  Parameters(const Parameters &) = delete;
  Parameters &operator=(const Parameters &) = delete;
  ~Parameters() { avcodec_parameters_free(&p); }
  AVCodecParameters *p;
};

std::string stream_words(const AVStream &st) {
  return "stream " + std::to_string(st.index) + " (" + avcodec_get_name(st.codecpar->codec_id) + ")";
}

Codec open_decoder(const AVStream &st) {
  const AVCodec *codec = avcodec_find_decoder(st.codecpar->codec_id);
  Codec dec(avcodec_alloc_context3(codec));
  if (!dec) throw std::bad_alloc();
  if (avcodec_parameters_to_context(dec.get(), st.codecpar) < 0) throw std::bad_alloc();
  dec->pkt_timebase = st.time_base;
  const int rc = avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) throw std::runtime_error(stream_words(st) + ": cannot open its decoder: " + av_error(rc));
  return dec;
}

// The encoder opened; else why not, in our words and the library's.
std::string try_encoder(AVCodecContext *enc, AVDictionary **options) {
  std::string said;  // the first error: the reason, before what failed for it
  const LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR && said.empty()) said = text;
  });
  const AVCodec *codec = enc->codec;  // a failed open leaves it null
  const int rc = avcodec_open2(enc, codec, options);
  if (rc >= 0) return "";
  return std::string("cannot open the ") + codec->name + " encoder to convert it: " + av_error(rc) +
         (said.empty() ? "" : " (" + said + ")");
}

void open_encoder(AVCodecContext *enc, const AVStream &st, AVDictionary **options) {
  if (const std::string why = try_encoder(enc, options); !why.empty())
    throw std::runtime_error(stream_words(st) + ": " + why);
}

struct Layout {
  AVChannelLayout l{};
  Layout() = default;
  Layout(const Layout &) = delete;
  Layout &operator=(const Layout &) = delete;
  ~Layout() { av_channel_layout_uninit(&l); }
};

// Vorbis's channel orders for one to eight channels, which Opus takes too
// (its mapping family 1): libopus refuses any other layout of as many
// channels, such as 5.1 with side surrounds, as AC-3 and DTS decoders give it.
const char *const vorbis_layouts[] = {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"};

// Bits a second for sound of that many channels: per channel where no source rate
// tells, at most what the codec makes of them.
struct SoundRates {
  AVCodecID id;
  int64_t per_channel, most_per_channel, most;
};
constexpr SoundRates sound_rates[] = {
    {AV_CODEC_ID_AAC, 64000, 256000, 0},      {AV_CODEC_ID_OPUS, 48000, 256000, 0},
    {AV_CODEC_ID_MP3, 64000, 160000, 320000}, {AV_CODEC_ID_MP2, 96000, 192000, 384000},
    {AV_CODEC_ID_AC3, 96000, 320000, 640000}, {AV_CODEC_ID_VORBIS, 64000, 240000, 0},
};

// MPEG audio layer II takes its standard's rates alone, which depend on the sample rate.
int64_t mp2_rate(int64_t wanted, int sample_rate) {
  static const int high[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const int low[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const int *table = sample_rate >= 32000 ? high : low;
  int64_t best = table[0] * 1000;
  for (int i = 0; i < 14; i++)
    if (table[i] * 1000 <= wanted) best = table[i] * 1000;
  return best;
}

int64_t sound_bitrate(const AVCodec *encoder, const AVCodecParameters &source, int channels, int sample_rate,
                      std::optional<int64_t> asked) {
  const AVCodecDescriptor *out = avcodec_descriptor_get(encoder->id);
  if (out && !(out->props & AV_CODEC_PROP_LOSSY)) return 0;  // lossless: no rate to set
  SoundRates r{encoder->id, 64000, 256000, 0};
  for (const SoundRates &known : sound_rates)
    if (known.id == encoder->id) r = known;
  int64_t rate = r.per_channel * channels;
  const AVCodecDescriptor *in = avcodec_descriptor_get(source.codec_id);
  if (asked)
    rate = *asked;
  else if (source.bit_rate > 0 && in && (in->props & AV_CODEC_PROP_LOSSY))
    rate = std::clamp<int64_t>(source.bit_rate, 16000 * channels, r.most_per_channel * channels);
  if (r.most) rate = std::min(rate, r.most);
  return encoder->id == AV_CODEC_ID_MP2 ? mp2_rate(rate, sample_rate) : rate;
}

// The source's layout where the encoder takes it, else one of the same
// channel count, into `out`; else why not.
std::string choose_layout(const AVStream &st, const AVCodec *encoder, AVChannelLayout &out) {
  Layout source;
  if (st.codecpar->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || st.codecpar->ch_layout.nb_channels == 0)
    av_channel_layout_default(&source.l, std::max(1, st.codecpar->ch_layout.nb_channels));
  else if (av_channel_layout_copy(&source.l, &st.codecpar->ch_layout) < 0)
    throw std::bad_alloc();
  const AVChannelLayout *chosen = encoder->ch_layouts ? nullptr : &source.l;
  for (const AVChannelLayout *l = encoder->ch_layouts; l && l->nb_channels && !chosen; l++)
    if (av_channel_layout_compare(l, &source.l) == 0) chosen = l;
  for (const AVChannelLayout *l = encoder->ch_layouts; l && l->nb_channels && !chosen; l++)
    if (l->nb_channels == source.l.nb_channels) chosen = l;
  if (!chosen) {
    char name[64] = "";
    av_channel_layout_describe(&source.l, name, sizeof name);
    return std::string(encoder->name) + " cannot keep its " + name + " channels";
  }
  if (av_channel_layout_copy(&out, chosen) < 0) throw std::bad_alloc();
  return "";
}

AVSampleFormat sample_format(const AVCodec *encoder, AVSampleFormat source) {
  if (!encoder->sample_fmts) return source;
  for (const AVSampleFormat *f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
    if (*f == source) return source;
  for (const AVSampleFormat *f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
    if (av_get_bytes_per_sample(*f) >= av_get_bytes_per_sample(source)) return *f;
  return encoder->sample_fmts[0];
}

// The sound encoder for `st` as a conversion opens it: the source's layout,
// else (an encoder that lists none, but refuses that one) Vorbis's of as
// many channels; its sample rate where the encoder takes it, else the
// nearest above; the bit rate asked, else the source's. Null where it
// cannot be opened, `why` then saying why.
Codec open_sound_encoder(const AVStream &st, const AVCodec *encoder, const AVOutputFormat *container,
                         std::optional<int64_t> bitrate, std::string &why) {
  Layout chosen, usual;
  why = choose_layout(st, encoder, chosen.l);
  if (!why.empty()) return nullptr;
  const int channels = chosen.l.nb_channels;
  if (!encoder->ch_layouts && channels >= 1 && channels <= 8 &&
      av_channel_layout_from_string(&usual.l, vorbis_layouts[channels - 1]) < 0)
    throw std::bad_alloc();
  for (const AVChannelLayout *layout : {&chosen.l, &usual.l}) {
    if (!layout->nb_channels || (layout == &usual.l && av_channel_layout_compare(layout, &chosen.l) == 0)) continue;
    Codec enc(avcodec_alloc_context3(encoder));
    if (!enc) throw std::bad_alloc();
    AVCodecContext *e = enc.get();
    if (av_channel_layout_copy(&e->ch_layout, layout) < 0) throw std::bad_alloc();
    e->sample_rate = rate_for(encoder, st.codecpar->sample_rate);
    e->sample_fmt = sample_format(encoder, AVSampleFormat(st.codecpar->format));
    e->time_base = {1, e->sample_rate};
    e->bit_rate = sound_bitrate(encoder, *st.codecpar, channels, e->sample_rate, bitrate);
    if (container->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    e->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    const std::string failed = try_encoder(e, nullptr);
    if (failed.empty()) {
      why.clear();
      return enc;
    }
    if (why.empty()) why = failed;  // the source's layout's reason
  }
  return nullptr;
}

}  // namespace

const AVCodec *conversion_for(const AVOutputFormat *container, const std::vector<const AVStream *> &kept,
                              const AVStream &stream, const AVCodec *asked, std::string &why,
                              std::optional<int64_t> bitrate) {
  const AVCodecParameters &par = *stream.codecpar;
  why.clear();
  if (par.codec_type != AVMEDIA_TYPE_AUDIO && par.codec_type != AVMEDIA_TYPE_SUBTITLE) return nullptr;
  if (!avcodec_find_decoder(par.codec_id)) {
    why = ", and there is no decoder here to convert it";
    return nullptr;
  }
  if (par.codec_type == AVMEDIA_TYPE_SUBTITLE && bitmap_subtitle(par.codec_id)) {
    why = ", and bitmap subtitles are not converted (their text would have to be read from pictures)";
    return nullptr;
  }
  std::string failed;  // why the first encoder the container would hold did not open
  std::vector<const AVCodec *> encoders;
  if (asked) {
    encoders.push_back(asked);
  } else {
    const std::vector<AVCodecID> ids =
        par.codec_type == AVMEDIA_TYPE_AUDIO ? sound_codecs(container) : text_codecs(container, par.codec_id);
    for (AVCodecID id : ids)
      if (const AVCodec *c = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id)) encoders.push_back(c);
  }
  for (const AVCodec *c : encoders) {
    if (par.codec_type == AVMEDIA_TYPE_SUBTITLE && bitmap_subtitle(c->id)) {  // text cannot become pictures
      if (asked)
        why = std::string("a text subtitle cannot be made into the pictures of ") + avcodec_get_name(c->id) +
              " (--subtitle-codec " + c->name + ")";
      continue;
    }
    if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
      // the encoder opened as the conversion would open it, and the muxer asked about what it made
      if (!keeps_channels(c, par.ch_layout.nb_channels) || !could_hold(container, *Parameters(c, par).p)) {
        if (asked && !keeps_channels(c, par.ch_layout.nb_channels))
          why = std::string(c->name) + " cannot keep its " + std::to_string(par.ch_layout.nb_channels) +
                " channels (--audio-codec " + c->name + ")";
        continue;
      }
      std::string refused;
      const Codec enc = open_sound_encoder(stream, c, container, bitrate, refused);
      if (!enc) {
        if (failed.empty()) failed = refused;
        continue;
      }
      Parameters made;
      if (avcodec_parameters_from_context(made.p, enc.get()) < 0) throw std::bad_alloc();
      if (holds(container, kept, *made.p)) return c;
      continue;
    }
    if (could_hold(container, *Parameters(c, par).p, kept)) return c;
  }
  if (!asked)
    why = failed.empty() ? " as it is or converted" : " as it is, and " + failed;
  else if (!failed.empty())
    why = failed;
  else if (why.empty())
    why = "the " + container_title(container) + " container cannot hold " + avcodec_get_name(asked->id) + " (--" +
          (par.codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle") + "-codec " + asked->name + ")";
  return nullptr;
}

namespace {

struct SwrDeleter {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};

class SoundConversion : public StreamConversion {
 public:
  SoundConversion(const AVStream &st, const AVCodec *encoder, const AVOutputFormat *container, std::optional<int64_t> bitrate)
      : st_(st) {
    dec_ = open_decoder(st);
    std::string why;
    enc_ = open_sound_encoder(st, encoder, container, bitrate, why);
    if (!enc_) throw std::runtime_error(stream_words(st) + ": " + why);
    AVCodecContext *e = enc_.get();
    chunk_ = e->frame_size > 0 && !(encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? e->frame_size : 1024;
    fifo_.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, chunk_));
    if (!fifo_) throw std::bad_alloc();
    decoded_ = new_frame();
  }
  ~SoundConversion() override { av_channel_layout_uninit(&in_layout_); }

  void send(const AVPacket *packet, const Mux &mux) override {
    int rc = avcodec_send_packet(dec_.get(), packet);
    if (rc < 0 && rc != AVERROR_EOF) fail_decoding(packet, rc);
    while ((rc = avcodec_receive_frame(dec_.get(), decoded_.get())) >= 0) {
      fill_gap(*decoded_, mux);
      resample(decoded_.get());
      av_frame_unref(decoded_.get());
      encode_whole_chunks(mux);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) fail_decoding(packet, rc);
    if (packet) return;
    if (swr_) resample(nullptr);  // what the resampler holds back
    if (const int left = av_audio_fifo_size(fifo_.get()); left > 0) encode_chunk(left, mux);
    encode(nullptr, mux);
  }

 private:
  [[noreturn]] void fail_decoding(const AVPacket *packet, int rc) const {
    const double at = packet && packet->pts != AV_NOPTS_VALUE ? packet->pts * av_q2d(st_.time_base) : -1;
    char when[32] = "";
    if (at >= 0) std::snprintf(when, sizeof when, " at %.3f s", at);
    throw std::runtime_error(stream_words(st_) + ": its sound cannot be decoded" + when + " to convert it: " + av_error(rc));
  }

  // The encoder's samples are counted from the first frame on, so a gap in
  // the decoded frames' timestamps (a capture's dropout) would close up and
  // put what follows early against the picture: a gap of a tenth of a
  // second or more (as libswresample's async takes it; less is the
  // timestamps' own jitter and drift) is filled with silence first.
  void fill_gap(const AVFrame &frame, const Mux &mux) {
    const int64_t pts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    const AVRational samples{1, frame.sample_rate};
    const int64_t gap = pts == AV_NOPTS_VALUE || in_next_ == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts - in_next_, st_.time_base, samples);
    if (pts != AV_NOPTS_VALUE)
      in_next_ = pts + av_rescale_q(frame.nb_samples, samples, st_.time_base);
    if (gap < frame.sample_rate / 10) return;
    Frame silence = new_frame();
    silence->format = frame.format;
    silence->sample_rate = frame.sample_rate;
    if (av_channel_layout_copy(&silence->ch_layout, &frame.ch_layout) < 0) throw std::bad_alloc();
    silence->nb_samples = int(std::min<int64_t>(gap, 8192));
    if (av_frame_get_buffer(silence.get(), 0) < 0) throw std::bad_alloc();
    av_samples_set_silence(silence->extended_data, 0, silence->nb_samples, silence->ch_layout.nb_channels,
                           AVSampleFormat(frame.format));
    for (int64_t left = gap; left > 0; left -= silence->nb_samples) {
      silence->nb_samples = int(std::min<int64_t>(left, 8192));
      resample(silence.get());
      encode_whole_chunks(mux);
    }
  }

  // The decoded samples in the encoder's format, rate and layout, into the FIFO; null: what is held back.
  void resample(const AVFrame *frame) {
    if (frame && (!swr_ || frame->format != in_format_ || frame->sample_rate != in_rate_ ||
                  av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0)) {
      if (next_pts_ == AV_NOPTS_VALUE) {
        const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        next_pts_ = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, st_.time_base, enc_->time_base);
      }
      if (swr_) resample(nullptr);
      configure(*frame);
    }
    const int in_samples = frame ? frame->nb_samples : 0;
    const int most = swr_get_out_samples(swr_.get(), in_samples);
    if (most <= 0) return;
    if (!converted_ || converted_->nb_samples < most) {
      converted_ = new_frame();
      converted_->format = enc_->sample_fmt;
      converted_->nb_samples = most;
      if (av_channel_layout_copy(&converted_->ch_layout, &enc_->ch_layout) < 0 || av_frame_get_buffer(converted_.get(), 0) < 0)
        throw std::bad_alloc();
    }
    const int n = swr_convert(swr_.get(), converted_->extended_data, most,
                              frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr, in_samples);
    if (n < 0) throw std::runtime_error(stream_words(st_) + ": its sound cannot be resampled: " + av_error(n));
    if (n > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(converted_->extended_data), n) < n)
      throw std::bad_alloc();
  }

  void configure(const AVFrame &frame) {
    // channels in no stated order are taken in the usual order for their count
    AVChannelLayout in{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in, frame.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in, &frame.ch_layout) < 0)
      throw std::bad_alloc();
    SwrContext *s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate, &in,
                                 AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    swr_.reset(s);
    if (rc >= 0) rc = swr_init(s);
    if (rc < 0) throw std::runtime_error(stream_words(st_) + ": its sound cannot be resampled: " + av_error(rc));
    in_format_ = frame.format;
    in_rate_ = frame.sample_rate;
    av_channel_layout_uninit(&in_layout_);
    if (av_channel_layout_copy(&in_layout_, &frame.ch_layout) < 0) throw std::bad_alloc();
  }

  void encode_whole_chunks(const Mux &mux) {
    while (av_audio_fifo_size(fifo_.get()) >= chunk_) encode_chunk(chunk_, mux);
  }

  // `n` samples from the FIFO as one frame; the last, where the encoder wants
  // whole frames to the end, filled out with silence.
  void encode_chunk(int n, const Mux &mux) {
    const bool whole = enc_->frame_size > 0 && !(enc_->codec->capabilities & (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME));
    Frame chunk = new_frame();
    chunk->format = enc_->sample_fmt;
    chunk->sample_rate = enc_->sample_rate;
    chunk->nb_samples = whole ? chunk_ : n;
    if (av_channel_layout_copy(&chunk->ch_layout, &enc_->ch_layout) < 0 || av_frame_get_buffer(chunk.get(), 0) < 0)
      throw std::bad_alloc();
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(chunk->extended_data), n) < n) throw std::bad_alloc();
    if (chunk->nb_samples > n)
      av_samples_set_silence(chunk->extended_data, n, chunk->nb_samples - n, chunk->ch_layout.nb_channels, enc_->sample_fmt);
    chunk->pts = next_pts_ == AV_NOPTS_VALUE ? 0 : next_pts_;
    next_pts_ = chunk->pts + n;
    encode(chunk.get(), mux);
  }

  void encode(const AVFrame *frame, const Mux &mux) {
    int rc = avcodec_send_frame(enc_.get(), frame);
    if (rc < 0) throw std::runtime_error(stream_words(st_) + ": encoding its sound failed: " + av_error(rc));
    while ((rc = avcodec_receive_packet(enc_.get(), packet_.get())) >= 0) mux(packet_.get());
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
      throw std::runtime_error(stream_words(st_) + ": encoding its sound failed: " + av_error(rc));
  }

  const AVStream &st_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  int in_format_ = -1, in_rate_ = 0;
  AVChannelLayout in_layout_{};
  int chunk_ = 1024;
  int64_t next_pts_ = AV_NOPTS_VALUE;  // in the encoder's time base
  int64_t in_next_ = AV_NOPTS_VALUE;   // where the next decoded frame should start, in the stream's time base
  Frame decoded_, converted_;
};

struct SubtitleOwner {
  AVSubtitle sub{};
  ~SubtitleOwner() { avsubtitle_free(&sub); }
};

// Text subtitles event by event: each decoded as the ASS events libavcodec
// gives every text decoder, then encoded, with its start and length.
class TextConversion : public StreamConversion {
 public:
  TextConversion(const AVStream &st, const AVCodec *encoder, const AVOutputFormat *container) : st_(st) {
    dec_ = open_decoder(st);
    enc_.reset(avcodec_alloc_context3(encoder));
    if (!enc_) throw std::bad_alloc();
    AVCodecContext *e = enc_.get();
    e->time_base = {1, 1000};
    e->width = st.codecpar->width;
    e->height = st.codecpar->height;
    // the styles the events name, in the decoder's ASS header
    if (dec_->subtitle_header_size > 0) {
      e->subtitle_header = static_cast<uint8_t *>(av_mallocz(size_t(dec_->subtitle_header_size) + 1));
      if (!e->subtitle_header) throw std::bad_alloc();
      std::memcpy(e->subtitle_header, dec_->subtitle_header, size_t(dec_->subtitle_header_size));
      e->subtitle_header_size = dec_->subtitle_header_size;
    }
    if (container->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    open_encoder(e, st, nullptr);
    one_at_a_time_ = encoder->id == AV_CODEC_ID_MOV_TEXT;
    buffer_.resize(1 << 20);
  }

  void send(const AVPacket *packet, const Mux &mux) override {
    if (!packet) return write_until(INT64_MAX, mux);  // text decoders hold nothing back; what waits here goes
    SubtitleOwner owner;
    int got = 0;
    const int rc = avcodec_decode_subtitle2(dec_.get(), &owner.sub, &got, const_cast<AVPacket *>(packet));
    if (rc < 0) throw std::runtime_error(stream_words(st_) + ": a subtitle cannot be decoded to convert it: " + av_error(rc));
    AVSubtitle &sub = owner.sub;
    if (!got || sub.num_rects == 0) return;  // an event's end: the events here carry their own
    int64_t start = sub.pts != AV_NOPTS_VALUE ? sub.pts : av_rescale_q(packet->pts, st_.time_base, AV_TIME_BASE_Q);
    start += av_rescale_q(sub.start_display_time, {1, 1000}, AV_TIME_BASE_Q);
    const uint32_t length = sub.end_display_time - sub.start_display_time;
    if (!one_at_a_time_) return write(sub, start, length, mux);
    write_until(start, mux);
    for (unsigned i = 0; i < sub.num_rects; i++)
      if (sub.rects[i]->ass && length > 0)
        showing_.push_back({start, start + av_rescale_q(length, {1, 1000}, AV_TIME_BASE_Q), sub.rects[i]->ass});
  }

 private:
  struct Event {
    int64_t start, end;  // microseconds
    std::string line;    // its ASS event: ReadOrder, Layer, Style, Name, margins, Effect, Text
  };

  // `sub`'s events from `start` (microseconds) for `length` milliseconds, encoded and muxed.
  void write(AVSubtitle &sub, int64_t start, uint32_t length, const Mux &mux) {
    sub.pts = start;
    sub.end_display_time = length;
    sub.start_display_time = 0;
    const int n = avcodec_encode_subtitle(enc_.get(), buffer_.data(), int(buffer_.size()), &sub);
    if (n < 0) throw std::runtime_error(stream_words(st_) + ": a subtitle cannot be converted: " + av_error(n));
    if (n == 0) return;
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), n) < 0) throw std::bad_alloc();
    std::memcpy(packet_->data, buffer_.data(), size_t(n));
    packet_->pts = packet_->dts = av_rescale_q(start, AV_TIME_BASE_Q, enc_->time_base);
    packet_->duration = av_rescale_q(length, {1, 1000}, enc_->time_base);
    packet_->flags |= AV_PKT_FLAG_KEY;
    mux(packet_.get());
  }

  // mov_text shows one sample at a time, and a sample ends where the next
  // begins (an event that overlapped the next was cut short there): the
  // events shown at once are written as one, their lines one under another,
  // from each start or end to the next, up to `until` (microseconds).
  void write_until(int64_t until, const Mux &mux) {
    while (!showing_.empty()) {
      const auto earliest = std::min_element(showing_.begin(), showing_.end(),
                                             [](const Event &a, const Event &b) { return a.start < b.start; });
      const int64_t from = std::max(written_until_, earliest->start);
      int64_t to = until;
      for (const Event &e : showing_) {
        if (e.start > from) to = std::min(to, e.start);
        if (e.end > from) to = std::min(to, e.end);
      }
      if (to <= from) return;
      std::string text;
      const Event *first = nullptr;
      for (const Event &e : showing_)
        if (e.start <= from && e.end > from) {
          const size_t at = text_field(e.line);
          text += (first ? "\\N" : "") + e.line.substr(at);
          if (!first) first = &e;
        }
      if (first) write_event(first->line.substr(0, text_field(first->line)) + text, from, to, mux);
      written_until_ = to;
      showing_.erase(std::remove_if(showing_.begin(), showing_.end(), [&](const Event &e) { return e.end <= to; }),
                     showing_.end());
      if (to == until) return;
    }
  }

  // Where an ASS event's Text begins: after its eighth comma.
  static size_t text_field(const std::string &line) {
    size_t at = 0;
    for (int commas = 0; commas < 8 && at != std::string::npos; commas++) at = line.find(',', at) + 1;
    return at == std::string::npos || at == 0 ? line.size() : at;
  }

  void write_event(const std::string &line, int64_t from, int64_t to, const Mux &mux) {
    SubtitleOwner owner;
    AVSubtitle &sub = owner.sub;
    sub.rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
    if (!sub.rects) throw std::bad_alloc();
    sub.rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
    if (!sub.rects[0]) throw std::bad_alloc();
    sub.num_rects = 1;
    sub.rects[0]->type = SUBTITLE_ASS;
    sub.rects[0]->ass = av_strdup(line.c_str());
    if (!sub.rects[0]->ass) throw std::bad_alloc();
    write(sub, from, uint32_t(av_rescale_q(to - from, AV_TIME_BASE_Q, {1, 1000})), mux);
  }

  const AVStream &st_;
  std::vector<uint8_t> buffer_;
  bool one_at_a_time_ = false;        // mov_text: overlapping events written as one
  std::vector<Event> showing_;        // events not yet wholly written, in the order they start
  int64_t written_until_ = INT64_MIN;  // microseconds
};

}  // namespace

std::unique_ptr<StreamConversion> open_conversion(const AVStream &stream, const AVCodec *encoder,
                                                  const AVOutputFormat *container, std::optional<int64_t> bitrate) {
  if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
    return std::make_unique<SoundConversion>(stream, encoder, container, bitrate);
  return std::make_unique<TextConversion>(stream, encoder, container);
}

}  // namespace morvane
