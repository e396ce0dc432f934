/*
 * Writes a tinted video with libavformat and decides, before any byte goes out, what becomes of
 * each input stream. The constructor picks the container, and route_streams fills routes_, indexed
 * by input stream number, with an encoder, a conversion or a plain copy. After that, start must
 * come first, since it opens the output and writes the header; write_frame and write_packet then
 * look up the route and pass packets to mux; finish drains encoders and conversions before the
 * trailer. Exceptions from the output file cannot pass through FFmpeg's C code, so the I/O
 * callbacks park them in io_error_ and fail rethrows them.
 */
#include "formats/video/ffmpeg_output.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace morvane {
namespace {

std::string stream_name(const AVStream &st) {
  const char *kind = av_get_media_type_string(st.codecpar->codec_type);
  return "stream " + std::to_string(st.index) + " of the input (" + (kind ? kind : "data") + ", " +
         avcodec_get_name(st.codecpar->codec_id) + ")";
}

// ": mkv or ts would": the common containers but `output` that hold the stream, as it is or converted.
std::string holders(const AVStream &st, const AVOutputFormat *output) {
  // conversion_for needs somewhere to put its reason; here it is thrown away, because only the
  // names of the containers matter.
  std::string why;
  const std::string names =
      st.codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT
          ? "mkv"
          : containers_where([&](const AVOutputFormat *c) {
              // Asked with no streams beside it, so a container is named for what it takes of this
              // stream alone.
              return c != output && (could_hold(c, *st.codecpar) || conversion_for(c, {}, st, nullptr, why) != nullptr);
            });
  return names.empty() ? "" : ": " + names + " would";
}

std::string joined(const std::vector<std::string> &parts, const char *between) {
  std::string text;
  for (const std::string &p : parts) text += (text.empty() ? "" : between) + p;
  return text;
}

}  // namespace

VideoOutput::VideoOutput(const VideoInput &input, const std::string &path, const VideoOutputOptions &options,
                         const Warn &warn, const Warn &note, Timings *timings)
    : input_(input), options_(options), warn_(warn), note_(note), timings_(timings) {
  const AVOutputFormat *container = output_container(options.container, path, input.container().iformat);
  // Comes before the context is allocated, so an impossible pairing of container and output is
  // told before any stream is looked at.
  if (!options.seekable) refuse_unseekable(container);
  AVFormatContext *ctx = nullptr;
  const int rc = avformat_alloc_output_context2(&ctx, container, nullptr, nullptr);
  if (rc < 0 || !ctx) fail("cannot make the container", rc);
  out_.reset(ctx);
  ctx->strict_std_compliance = compliance(container);
  // An empty moov goes out first and each fragment describes its own samples, so nothing already
  // written has to be patched. The options wait here until start hands them to
  // avformat_write_header.
  if (!options.seekable && fragments(container))
    av_dict_set(&header_options_, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  route_streams();
  // Copied first, so that the encoder tag set next replaces the one that came from the input.
  av_dict_copy(&ctx->metadata, input.container().metadata, 0);
  // the program that wrote this file, not the input's (as ffmpeg writes it)
  av_dict_set(&ctx->metadata, "encoder", LIBAVFORMAT_IDENT, 0);
}

// avformat_write_header leaves the options it did not use in the dictionary, so it is freed here
// whether or not start ever ran.
VideoOutput::~VideoOutput() { av_dict_free(&header_options_); }

void VideoOutput::fail(const std::string &what, int rc) const {
  // The file's own exception goes first: libavformat hands back no more than the EIO our callbacks
  // gave it, which would hide the real reason.
  if (io_error_) std::rethrow_exception(io_error_);
  // An rc of 0 adds no error text. With an rc and a logged message the result reads "what:
  // FFmpeg's error (logged message)".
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

// Built anew from the context at each call, so while streams are being routed it holds those made
// so far, and a container's limits are judged against them.
std::vector<const AVStream *> VideoOutput::kept() const { return {out_->streams, out_->streams + out_->nb_streams}; }

// Every stream of the input in its order: tinted, copied, converted, left
// out on purpose (named in a warning), or refused. The refusals are told
// together, before anything is written, with the --drop that would leave
// them out.
void VideoOutput::route_streams() {
  const AVFormatContext &in = input_.container();
  routes_.resize(in.nb_streams);
  for (const int n : options_.streams.drop_streams) {
    // Both mistakes are caught before any encoder is opened. With four input streams, --drop 4
    // fails with "0 to 3" as the valid range.
    if (n == input_.video_index())
      throw std::runtime_error("--drop " + std::to_string(n) + ": stream " + std::to_string(n) + " is the video that is tinted");
    if (n >= int(in.nb_streams))
      throw std::runtime_error("--drop " + std::to_string(n) + ": the input has " + std::to_string(in.nb_streams) +
                               " streams, 0 to " + std::to_string(in.nb_streams - 1));
  }
  std::vector<std::string> refused, drops;  // what is refused, and what --drop would leave it out by
  // Keeps the two lists in step, so that the closing message can offer one --drop value for each
  // reason.
  auto refuse = [&](const std::string &why, const std::string &drop) {
    refused.push_back(why);
    drops.push_back(drop);
  };
  const VideoEncoder *first = nullptr;
  for (unsigned i = 0; i < in.nb_streams; i++) {
    const AVStream &ist = *in.streams[i];
    if (const std::optional<DecodedVideo> video = input_.decoded_video(int(i))) {
      // A further video stream has no encoder yet, so the first encoder's parameters are used to
      // ask whether the container takes another video stream beside those already made.
      if (first && !holds(out_->oformat, kept(), *first->stream().codecpar)) {
        refuse(stream_name(ist) + ": the " + container_title(out_->oformat) + " container holds one video stream",
               std::to_string(i));
        continue;
      }
      Route &r = routes_[i];
      r.encoder = std::make_unique<VideoEncoder>(in, *video, *out_, options_.encoder, options_.apply_rotation, warn_, timings_);
      r.to = r.encoder->stream().index;
      if (!first) first = r.encoder.get();
      continue;
    }
    // Asked before left_out_by, so such a track is passed over without a warning even under --drop
    // data.
    if (read_as_metadata(in, ist)) continue;  // kept as the chapters, the timecode tag
    if (const std::optional<std::string> by = left_out_by(options_.streams, ist)) {
      left_out_.push_back(stream_name(ist) + " left out (" + *by + ")");
      continue;
    }
    if (const std::string why = route_other(ist); !why.empty()) refuse(why, std::to_string(i));
  }
  if (const std::string why = route_chapters(); !why.empty()) refuse(why, "chapters");
  // With streams 2 and 5 refused, the message gives both reasons and ends "--drop 2,5 leaves them
  // out". Throwing here also means the warnings and notes below are not sent for an output that
  // will not be made.
  if (!refused.empty())
    throw std::runtime_error(joined(refused, "; ") + "; --drop " + joined(drops, ",") + " leaves " +
                             (refused.size() == 1 ? "it" : "them") + " out");
  // Can be known only now, after each stream has had its chance to be copied or converted.
  const bool converts_sound = std::any_of(routes_.begin(), routes_.end(), [&](const Route &r) {
    return r.conversion && r.conversion->encoder().codec_type == AVMEDIA_TYPE_AUDIO;
  });
  if (options_.streams.audio_bitrate && !converts_sound)
    throw std::runtime_error("--audio-bitrate is for sound that is converted, and no sound is (the " +
                             container_title(out_->oformat) + " container holds it as it is, or there is none): "
                             "give --audio-codec NAME to convert it");
  for (const std::string &w : left_out_) warn_(w);
  for (const std::string &n : notes_) note_(n);
}

// A stream that is not tinted video: copied where the container holds it
// (cover art as cover art), else converted; "" when it is, else why not.
std::string VideoOutput::route_other(const AVStream &ist) {
  const AVOutputFormat *container = out_->oformat;
  const std::string name = stream_name(ist), title = container_title(container);
  const AVMediaType type = ist.codecpar->codec_type;
  // Matroska takes the picture as an attachment; another container that stores cover art goes on
  // below, where the picture is treated like other streams.
  if (ist.disposition & AV_DISPOSITION_ATTACHED_PIC) {
    if (!stores_cover_art(container)) return name + " is cover art, which the " + title + " container cannot hold: mkv or mp4 would";
    if (std::strcmp(container->name, "matroska") == 0) {
      attach_cover(ist);
      return "";
    }
  }
  // Streams that are neither sound nor subtitles have no codec option, so they are copied where
  // possible and otherwise offered to conversion_for.
  const std::optional<std::string> &asked =
      type == AVMEDIA_TYPE_AUDIO ? options_.streams.audio_codec
                                 : type == AVMEDIA_TYPE_SUBTITLE ? options_.streams.subtitle_codec : std::nullopt;
  const bool copy_only = asked && *asked == "copy";
  // A named encoder skips the copy even where the container could hold the stream as it is, while
  // "copy" never reaches the conversion below.
  if ((!asked || copy_only) && holds(container, kept(), ist)) {
    copy_stream(ist);
    return "";
  }
  std::string why;
  if (copy_only)
    return name + ": the " + title + " container cannot hold it as it is (--" +
           (type == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle") + "-codec copy)" + holders(ist, container);
  const AVCodec *wanted = asked ? encoder_named(*asked, type) : nullptr;
  // Thrown at once rather than returned: a misspelt encoder is a mistake in the options, not a
  // stream to be listed with a --drop hint.
  if (asked && !wanted) throw std::runtime_error(no_encoder_named(*asked, type));
  const std::optional<int64_t> bitrate = type == AVMEDIA_TYPE_AUDIO ? options_.streams.audio_bitrate : std::nullopt;
  // When this gives null, why holds the reason, which the messages below pass on.
  if (const AVCodec *encoder = conversion_for(container, kept(), ist, wanted, why, bitrate)) {
    convert_stream(ist, encoder);
    return "";
  }
  if (wanted)
    return name + ": " + why +
           (holds(container, kept(), ist) ? std::string(": --") + (type == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle") +
                                                "-codec copy keeps it as it is"
                                          : "");
  // held alone, but not beside the streams of its kind before it (FLV: one sound stream)
  const long others = std::count_if(out_->streams, out_->streams + out_->nb_streams,
                                    [&](const AVStream *st) { return st->codecpar->codec_type == type; });
  std::string alone;
  // The empty list asks about the stream on its own. If the answer is yes, the streams of the same
  // type already made are what stands in the way, so the message gives their number as the limit.
  if (others > 0 && (holds(container, {}, ist) || conversion_for(container, {}, ist, nullptr, alone, bitrate)))
    return name + ": the " + title + " container holds " + (others == 1 ? std::string("one") : std::to_string(others)) +
           " " + av_get_media_type_string(type) + " stream" + (others == 1 ? "" : "s");
  return name + ": the " + title + " container cannot hold it" + why + holders(ist, container);
}

void VideoOutput::copy_stream(const AVStream &ist) {
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost || avcodec_parameters_copy(ost->codecpar, ist.codecpar) < 0) throw std::bad_alloc();
  // another container may tag the codec its own way
  if (std::strcmp(out_->oformat->name, input_.container().iformat->name) != 0) ost->codecpar->codec_tag = 0;
  // Only a hint: the muxer may choose another time base when the header is written, which is why
  // write_packet rescales to the output stream's own.
  ost->time_base = ist.time_base;
  copy_stream_extras(ist, *ost, true);
  routes_[size_t(ist.index)].to = ost->index;
}

void VideoOutput::convert_stream(const AVStream &ist, const AVCodec *encoder) {
  const bool sound = ist.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  Route &r = routes_[size_t(ist.index)];
  // Opened before the output stream is made, because the stream's parameters are read from the
  // open encoder.
  r.conversion = open_conversion(ist, encoder, out_->oformat, sound ? options_.streams.audio_bitrate : std::nullopt);
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost || avcodec_parameters_from_context(ost->codecpar, &r.conversion->encoder()) < 0) throw std::bad_alloc();
  // subtitles in microseconds, as ffmpeg muxes them: the MP4 muxer given milliseconds pushed every
  // mov_text sample after an overlap later by the overlap, one after another
  ost->time_base = sound ? r.conversion->encoder().time_base : AV_TIME_BASE_Q;
  av_dict_copy(&ost->metadata, ist.metadata, 0);
  // A null value removes the entry just copied, as the input's duration tag belongs to the stream
  // before conversion.
  av_dict_set(&ost->metadata, "DURATION", nullptr, 0);
  name_encoder(*ost, *encoder);
  ost->disposition = ist.disposition;
  r.to = ost->index;
  // Held back until route_streams knows that nothing is refused.
  notes_.push_back("stream " + std::to_string(ist.index) + " (" + avcodec_get_name(ist.codecpar->codec_id) + ") converted to " +
        avcodec_get_name(encoder->id) + " for " + container_title(out_->oformat));
}

// Matroska keeps cover art as an attachment named cover.*, which readers
// show as the file's picture; its muxer would write a one-frame video.
void VideoOutput::attach_cover(const AVStream &ist) {
  const AVPacket &picture = ist.attached_pic;
  const bool png = ist.codecpar->codec_id == AV_CODEC_ID_PNG;
  // Only PNG and MJPEG pass, the two that the file names and MIME types below cover; an empty
  // picture is turned away as well.
  if (picture.size <= 0 || (!png && ist.codecpar->codec_id != AV_CODEC_ID_MJPEG))
    throw std::runtime_error(stream_name(ist) + " is cover art that cannot be attached to the matroska container: "
                             "--drop " + std::to_string(ist.index) + " leaves it out");
  // No route is set for this stream: the picture travels in the header as extradata, so there are
  // no packets to send on.
  AVStream *ost = avformat_new_stream(out_.get(), nullptr);
  if (!ost) throw std::bad_alloc();
  ost->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  ost->codecpar->codec_id = ist.codecpar->codec_id;
  // Must come from FFmpeg's allocator, as the codec parameters own and free it. The zeroed padding
  // lets FFmpeg read a little past the end, and extradata_size leaves it out.
  ost->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(size_t(picture.size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ost->codecpar->extradata) throw std::bad_alloc();
  std::memcpy(ost->codecpar->extradata, picture.data, size_t(picture.size));
  ost->codecpar->extradata_size = picture.size;
  av_dict_copy(&ost->metadata, ist.metadata, 0);
  av_dict_set(&ost->metadata, "filename", png ? "cover.png" : "cover.jpg", 0);
  av_dict_set(&ost->metadata, "mimetype", png ? "image/png" : "image/jpeg", 0);
}

// The chapters copied where the container stores them; "" when they are
// (or there are none, or they are left out on purpose), else why not.
std::string VideoOutput::route_chapters() {
  const AVFormatContext &in = input_.container();
  if (in.nb_chapters == 0) return "";
  const std::string count = "the input's " + std::to_string(in.nb_chapters) + (in.nb_chapters == 1 ? " chapter" : " chapters");
  // Asked before the container is, so --drop chapters also gets past one that cannot store them.
  if (options_.streams.drop & kind_chapters) {
    left_out_.push_back(count + " left out (--drop chapters)");
    return "";
  }
  if (!stores_chapters(out_->oformat))
    return count + ": the " + container_title(out_->oformat) + " container cannot store chapters: mkv, mp4, mov, webm or nut would";
  auto **chapters = static_cast<AVChapter **>(av_calloc(in.nb_chapters, sizeof(AVChapter *)));
  if (!chapters) throw std::bad_alloc();
  // The context owns the array from here on, and each chapter is counted as soon as it is stored,
  // so if a later allocation throws, the context frees exactly what was made.
  out_->chapters = chapters;
  for (unsigned i = 0; i < in.nb_chapters; i++) {
    const AVChapter *c = in.chapters[i];
    auto *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!copy) throw std::bad_alloc();
    out_->chapters[out_->nb_chapters++] = copy;
    copy->id = c->id;
    copy->time_base = c->time_base;
    copy->start = c->start;
    copy->end = c->end;
    if (av_dict_copy(&copy->metadata, c->metadata, 0) < 0) throw std::bad_alloc();
  }
  return "";
}

int VideoOutput::write_bytes(void *opaque, uint8_t *buf, int size) {  // FFmpeg 5 declares buf writable
  auto *self = static_cast<VideoOutput *>(opaque);
  try {
    self->file_->write({buf, size_t(size)});
  } catch (const std::exception &) {
    // Kept for fail to rethrow; an exception must not unwind through libavformat's C frames.
    self->io_error_ = std::current_exception();
    return AVERROR(EIO);
  }
  return size;
}

int64_t VideoOutput::seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<VideoOutput *>(opaque);
  // FFmpeg is asking for the file's size, not a move; a negative answer says it is not available.
  if (whence & AVSEEK_SIZE) return -1;
  try {
    // AVSEEK_FORCE is a flag added to whence, so it is taken off to leave the plain origin.
    return self->file_->seek(offset, whence & ~AVSEEK_FORCE);
  } catch (const std::exception &) {
    // the bytes held before the seek did not go out (a full disk): the file's own error, not a seek's
    self->io_error_ = std::current_exception();
    return AVERROR(EIO);
  }
}

void VideoOutput::start(OutputFile &file) {
  file_ = &file;
  // Without a seek callback FFmpeg treats the output as a stream and does not try to go back in
  // it.
  io_ = new_io(true, this, nullptr, write_bytes, file.seekable() ? seek : nullptr);
  out_->pb = io_.get();
  // Each error replaces the one before, so fail quotes the last. Cleared once the header is
  // written, so that a later failure does not quote it.
  const LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR) said_ = text;
  });
  const int rc = avformat_write_header(out_.get(), &header_options_);
  if (rc < 0) fail("cannot write the " + container_title(out_->oformat) + " container's header", rc);
  said_.clear();
}

void VideoOutput::mux(AVPacket *packet) {
  Timings::Scope scope(timings_, Timings::write);
  // Takes over the packet's reference and may hold it back to interleave the streams by dts, so an
  // error can belong to an earlier packet.
  const int rc = av_interleaved_write_frame(out_.get(), packet);
  if (rc < 0) fail("write failed", rc);
}

void VideoOutput::write_frame(AVFrame *frame, int stream) {
  // The number is the input stream's, and its route must have an encoder; this is not checked
  // here.
  routes_[size_t(stream)].encoder->encode(frame, [this](AVPacket *p) { mux(p); });
}

// A packet through the stream's conversion (null: the end), what it makes muxed.
void VideoOutput::convert(Route &route, const AVPacket *packet) {
  AVStream *ost = out_->streams[route.to];
  route.conversion->send(packet, [&](AVPacket *p) {
    // The encoder counts in its own time base: a pts of 96000 in 1/48000 becomes 2000 in a stream
    // of 1/1000.
    av_packet_rescale_ts(p, route.conversion->encoder().time_base, ost->time_base);
    p->stream_index = ost->index;
    mux(p);
  });
}

void VideoOutput::write_packet(AVPacket *packet) {
  // Read now, because stream_index is overwritten with the output's number further down.
  const int from = packet->stream_index;
  if (from < 0 || size_t(from) >= routes_.size() || routes_[size_t(from)].to < 0) return;
  Route &r = routes_[size_t(from)];
  AVStream *ost = out_->streams[r.to];
  // Goes before the rescaling, so the conversion gets the packet with its input timestamps.
  if (r.conversion) return convert(r, packet);
  av_packet_rescale_ts(packet, input_.container().streams[from]->time_base, ost->time_base);
  packet->stream_index = ost->index;
  // The byte position was one in the input file and means nothing in the output; -1 stands for
  // unknown.
  packet->pos = -1;
  mux(packet);
}

void VideoOutput::finish() {
  // Encoders and conversions may still hold data, and what they give up must be muxed before the
  // trailer closes the file.
  for (Route &r : routes_) {
    if (r.conversion) convert(r, nullptr);
    if (r.encoder) r.encoder->encode(nullptr, [this](AVPacket *p) { mux(p); });
  }
  const LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR) said_ = text;
  });
  int rc = av_write_trailer(out_.get());
  if (rc < 0) fail("write failed", rc);
  // Pushes out what is still in the I/O buffer. A failure there shows only in the error field, so
  // it is checked afterwards.
  avio_flush(io_.get());
  if (io_->error < 0) fail("write failed", io_->error);
}

}  // namespace morvane
