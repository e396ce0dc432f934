/*
 * Picks the libavformat muxer for an output and answers what that muxer can store. Names and paths
 * a caller gives are resolved through av_guess_format and filtered by writes_video_files. Whether
 * a stream fits is asked in stages: a fixed codec list for MPEG-TS and PS, then the muxer's codec
 * table, and last a real header written to a sink that discards it. The remaining predicates go by
 * the muxer's short name, its flags or its movflags option. Nothing is remembered between calls,
 * and functions that take a container need it non-null.
 */
#include "formats/video/ffmpeg_muxer.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace morvane {
namespace {

// Null is accepted, so a result of av_guess_format can be passed straight in. AVFMT_NOFILE muxers
// do their own output instead of writing through an AVIOContext.
bool writes_video_files(const AVOutputFormat *f) {
  if (!f || f->video_codec == AV_CODEC_ID_NONE || (f->flags & AVFMT_NOFILE)) return false;
  // Picture sequences and network formats can name a video codec too, but make no single video
  // file, so they are ruled out by name.
  for (const char *not_one : {"image2", "image2pipe", "rtp", "rtp_mpegts", "sap"})
    if (std::strcmp(f->name, not_one) == 0) return false;
  return true;
}

// Where a trial header goes: nowhere, though it may seek as in a file.
struct Nowhere {
  // The write position and the furthest byte reached. Size never shrinks: after 100 bytes written,
  // a seek to 20 and 8 more bytes, at is 28 and size still 100.
  int64_t at = 0, size = 0;
  static int write(void *opaque, uint8_t *, int n) {
    auto *self = static_cast<Nowhere *>(opaque);
    self->at += n;
    self->size = std::max(self->size, self->at);
    return n;
  }
  static int64_t seek(void *opaque, int64_t offset, int whence) {
    auto *self = static_cast<Nowhere *>(opaque);
    // AVSEEK_FORCE is a flag that may be combined with whence; left in, it would make the
    // comparisons below miss.
    whence &= ~AVSEEK_FORCE;
    // A question for the length, which must not move the position.
    if (whence == AVSEEK_SIZE) return self->size;
    self->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self->at + offset : self->size + offset;
    return self->at;
  }
};

// A header of these streams, written into nothing: most muxers check what
// they can hold only here, some (FLV: one sound) what they hold together.
struct Shape {
  // Borrowed pointers: what they point to must outlive the header_takes call.
  const AVCodecParameters *params;
  const AVDictionary *metadata;
  int disposition;
};

// Builds a throwaway context with one output stream per shape and lets the muxer judge them
// together. A failed allocation while adding streams throws, so that it is not mistaken for the
// muxer's refusal.
bool header_takes(const AVOutputFormat *container, const std::vector<Shape> &streams) {
  AVFormatContext *ctx = nullptr;
  if (avformat_alloc_output_context2(&ctx, container, nullptr, nullptr) < 0 || !ctx) return false;
  const OutputContext owner(ctx);
  ctx->strict_std_compliance = compliance(container);
  for (const Shape &shape : streams) {
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, shape.params) < 0) throw std::bad_alloc();
    // A codec tag belongs to the container it was read from; zero lets this muxer choose its own
    // instead of refusing a foreign one.
    st->codecpar->codec_tag = 0;
    st->disposition = shape.disposition;
    if (av_dict_copy(&st->metadata, shape.metadata, 0) < 0) throw std::bad_alloc();
    const int rate = shape.params->sample_rate;
    // Sound at 48000 Hz gets 1/48000, everything else 1/90000. The test for a positive rate keeps
    // a zero out of the denominator.
    st->time_base = shape.params->codec_type == AVMEDIA_TYPE_AUDIO && rate > 0 ? AVRational{1, rate} : AVRational{1, 90000};
  }
  Nowhere nowhere;
  const Io io = new_io(true, &nowhere, nullptr, Nowhere::write, Nowhere::seek);
  ctx->pb = io.get();
  // A muxer's no is the answer here, not news; some say it only in a
  // warning ("Stream 0 will be ignored as WebM doesn't support attachments").
  bool ignored = false;
  // Must be in place before the header is written. The flag it captures by reference is declared
  // first, so it outlives the listener.
  const LogWatch listening([&](int, const std::string &text) { ignored = ignored || text.find("ignored") != std::string::npos; });
  return avformat_write_header(ctx, nullptr) >= 0 && !ignored;
}

bool program_stream(const AVOutputFormat *container) {
  for (const char *name : {"mpeg", "vob", "dvd", "svcd", "vcd"})
    if (std::strcmp(container->name, name) == 0) return true;
  return false;
}

// MPEG-TS and MPEG-PS take any stream and give what they have no type for
// another's (FFmpeg 5.1: FLAC becomes private data in TS, a text subtitle a
// DVD subpicture in PS), so their muxers' yes is worth nothing: these are
// the codecs they carry as what they are.
bool carried_as_itself(const AVOutputFormat *container, AVCodecID id) {
  static const AVCodecID ts[] = {
      AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,
      AV_CODEC_ID_CAVS, AV_CODEC_ID_DIRAC, AV_CODEC_ID_VC1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3, AV_CODEC_ID_AAC,
      AV_CODEC_ID_AAC_LATM, AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS, AV_CODEC_ID_TRUEHD, AV_CODEC_ID_OPUS,
      AV_CODEC_ID_S302M, AV_CODEC_ID_DVB_SUBTITLE, AV_CODEC_ID_DVB_TELETEXT, AV_CODEC_ID_SMPTE_KLV, AV_CODEC_ID_TIMED_ID3};
  // Narrower than the list for TS: HEVC and AAC, for example, are taken there but not here.
  static const AVCodecID ps[] = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_H264, AV_CODEC_ID_MP2,
                                 AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_DTS, AV_CODEC_ID_PCM_DVD,
                                 AV_CODEC_ID_MLP, AV_CODEC_ID_TRUEHD, AV_CODEC_ID_DVD_SUBTITLE};
  if (std::strcmp(container->name, "mpegts") == 0) return std::find(std::begin(ts), std::end(ts), id) != std::end(ts);
  if (program_stream(container)) return std::find(std::begin(ps), std::end(ps), id) != std::end(ps);
  // Other containers pass here and are left to their codec table or a trial header.
  return true;
}

}  // namespace

// Tries the lower-cased name as a muxer's short name, then as the extension of a made-up file.
// "MKV" becomes "mkv", which is no short name, and "x.mkv" then finds matroska.
const AVOutputFormat *container_named(const std::string &asked) {
  std::string name = asked;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (name.empty() || name.find_first_of("/,") != std::string::npos) return nullptr;
  const AVOutputFormat *f = av_guess_format(name.c_str(), nullptr, nullptr);
  if (!writes_video_files(f)) f = av_guess_format(nullptr, ("x." + name).c_str(), nullptr);
  return writes_video_files(f) ? f : nullptr;
}

bool video_file_name(const std::string &path) {
  if (!video_container_name(path)) return false;
  // Repeats the lookup that video_container_name has just made with success, so f is not null
  // here.
  const AVOutputFormat *f = av_guess_format(nullptr, path.c_str(), nullptr);
  const std::string_view mime = f->mime_type ? f->mime_type : "";
  if (mime.substr(0, 6) == "audio/" || mime.substr(0, 6) == "image/") return false;
  // A dot is certain to be there, since video_container_name refuses a path without one.
  std::string ext = path.substr(path.find_last_of('.') + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // sound's and pictures' extensions of muxers that write both
  for (const char *not_video : {"m4a", "m4b", "isma", "wma", "ra", "webp"})
    if (ext == not_video) return false;
  return true;
}

std::vector<std::string> video_container_names() {
  std::vector<std::string> names;
  // av_muxer_iterate keeps its place in this pointer, which must start as null.
  void *at = nullptr;
  while (const AVOutputFormat *f = av_muxer_iterate(&at)) {
    if (!writes_video_files(f)) continue;
    names.push_back(f->name);
    for (std::string_view ext = f->extensions ? f->extensions : ""; !ext.empty();) {
      // Without a comma the position is clamped to the length. For "ts,m2t" the first pass takes
      // "ts" and drops three characters; the second takes "m2t" and leaves nothing, which ends the
      // loop.
      const size_t comma = std::min(ext.find(','), ext.size());
      names.emplace_back(ext.substr(0, comma));
      ext.remove_prefix(std::min(comma + 1, ext.size()));
    }
  }
  // Sorting must come first, as std::unique removes only neighbouring duplicates, and a short name
  // is often also an extension.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool video_container_name(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  // A slash after the last dot means the dot is in a directory's name, as in "clips.mp4/one", so
  // the file has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  return writes_video_files(av_guess_format(nullptr, path.c_str(), nullptr));
}

// A requested name that container_named does not know falls through to the path, then to the
// input's format.
const AVOutputFormat *output_container(const std::optional<std::string> &asked, const std::string &path,
                                       const AVInputFormat *input) {
  if (asked)
    if (const AVOutputFormat *f = container_named(*asked)) return f;
  if (video_container_name(path)) return av_guess_format(nullptr, path.c_str(), nullptr);
  // A demuxer's name may be a list such as "matroska,webm", so it is searched with av_match_name
  // rather than compared whole.
  const std::string names = input ? input->name : "";
  for (const char *streams : {"matroska", "nut", "mpegts"})
    if (av_match_name(streams, names.c_str())) return av_guess_format(streams, nullptr, nullptr);
  return av_guess_format("matroska", nullptr, nullptr);
}

bool holds(const AVOutputFormat *container, const std::vector<const AVStream *> &kept, const AVStream &candidate) {
  return holds(container, kept, *candidate.codecpar, candidate.metadata, candidate.disposition);
}

bool holds(const AVOutputFormat *container, const std::vector<const AVStream *> &kept, const AVCodecParameters &par,
           const AVDictionary *metadata, int disposition) {
  if (!carried_as_itself(container, par.codec_id)) return false;
  // A codec table's no is final; a yes, or no table at all, is tried.
  if (par.codec_type != AVMEDIA_TYPE_ATTACHMENT && avformat_query_codec(container, par.codec_id, compliance(container)) == 0)
    return false;
  // The streams already kept go in first and the candidate last, so a limit on their combination
  // shows up in the trial.
  std::vector<Shape> streams;
  for (const AVStream *st : kept) streams.push_back({st->codecpar, st->metadata, st->disposition});
  streams.push_back({&par, metadata, disposition});
  return header_takes(container, streams);
}

// Unlike in holds, the table's yes is final too, because a header tried with unfinished parameters
// could fail for their sake alone. Only a negative result, meaning the muxer cannot tell, leads to
// a trial.
bool could_hold(const AVOutputFormat *container, const AVCodecParameters &stream, const std::vector<const AVStream *> &kept) {
  if (!carried_as_itself(container, stream.codec_id)) return false;
  const int table = avformat_query_codec(container, stream.codec_id, compliance(container));
  if (table >= 0) return table == 1;
  std::vector<Shape> streams;
  for (const AVStream *st : kept) streams.push_back({st->codecpar, st->metadata, st->disposition});
  streams.push_back({&stream, nullptr, 0});
  return header_takes(container, streams);
}

std::string containers_holding(const AVCodecParameters &stream) {
  return containers_where([&](const AVOutputFormat *container) { return could_hold(container, stream); });
}

std::string containers_where(const std::function<bool(const AVOutputFormat *)> &takes) {
  std::vector<std::string> names;
  for (const char *ext : {"mkv", "mp4", "mov", "webm", "ts", "nut", "avi"})
    if (takes(container_named(ext))) names.push_back(ext);
  // With three names the separators are none, a comma, then " or " before the last.
  std::string text;
  for (size_t i = 0; i < names.size(); i++)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

// The codec table query and the trial header both use this value, so they judge a stream by the
// same strictness.
int compliance(const AVOutputFormat *container) {
  if (std::strcmp(container->name, "yuv4mpegpipe") == 0) return FF_COMPLIANCE_UNOFFICIAL;
  return fragments(container) ? FF_COMPLIANCE_EXPERIMENTAL : FF_COMPLIANCE_NORMAL;
}

bool times_frames_by_rate(const AVOutputFormat *container) {
  return program_stream(container) || (container->flags & AVFMT_NOTIMESTAMPS) ||
         std::strcmp(container->name, "yuv4mpegpipe") == 0 || std::strcmp(container->name, "avi") == 0;
}

// Knows the family by its movflags option instead of a list of names. No muxer context exists yet,
// so the address of the class pointer stands in for one, which AV_OPT_SEARCH_FAKE_OBJ permits.
// Compliance, rotation, HDR and chapter support all build on this answer, so a change here moves
// them too.
bool fragments(const AVOutputFormat *container) {
  return container->priv_class &&
         av_opt_find(const_cast<const AVClass **>(&container->priv_class), "movflags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

bool needs_seeking(const AVOutputFormat *container) {
  for (const char *name : {"gxf", "avif", "ico"})
    if (std::strcmp(container->name, name) == 0) return true;
  return false;
}

bool stores_rotation(const AVOutputFormat *container) { return fragments(container); }

bool stores_hdr(const AVOutputFormat *container) {
  return fragments(container) || std::strcmp(container->name, "matroska") == 0 ||
         std::strcmp(container->name, "webm") == 0;
}

// Compares names instead of asking fragments, because the MP4 family does not agree on this: mov
// is left out.
bool stores_cover_art(const AVOutputFormat *container) {
  for (const char *name : {"mp4", "ipod", "matroska"})
    if (std::strcmp(container->name, name) == 0) return true;
  return false;
}

bool stores_chapters(const AVOutputFormat *container) {
  for (const char *name : {"matroska", "webm", "nut"})
    if (std::strcmp(container->name, name) == 0) return true;
  return fragments(container);
}

void copy_stream_extras(const AVStream &in, AVStream &out, bool keep_rotation) {
  if (av_dict_copy(&out.metadata, in.metadata, 0) < 0) throw std::bad_alloc();
  // A null value deletes the entry.
  av_dict_set(&out.metadata, "DURATION", nullptr, 0);
  out.disposition = in.disposition;
  for (int i = 0; i < in.nb_side_data; i++) {
    const AVPacketSideData &sd = in.side_data[i];
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && !keep_rotation) continue;
    // The output stream owns this new buffer, so the copy does not depend on the input's lifetime.
    uint8_t *dst = av_stream_new_side_data(&out, sd.type, sd.size);
    if (!dst) throw std::bad_alloc();
    std::memcpy(dst, sd.data, sd.size);
  }
}

// Call after copy_stream_extras, whose metadata copy would otherwise put the input's encoder tag
// back over this one.
void name_encoder(AVStream &stream, const AVCodec &encoder) {
  if (av_dict_set(&stream.metadata, "encoder", (std::string(LIBAVCODEC_IDENT " ") + encoder.name).c_str(), 0) < 0)
    throw std::bad_alloc();
}

std::string container_title(const AVOutputFormat *container) { return container->name; }

}  // namespace morvane
