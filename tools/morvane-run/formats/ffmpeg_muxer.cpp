/*
 * Picks an FFmpeg output container and finds out what it can carry. Names and paths are resolved
 * by FFmpeg's own guesses, filtered through writes_video_files. Whether a stream fits is asked of
 * the muxer's codec table and, where that does not settle it, of a trial header written into
 * Nowhere. The trial has a context of its own and copies the stream's parameters and metadata, so
 * the caller's stay as they were. The last functions answer from the muxer's name or options
 * alone.
 */
#include "formats/ffmpeg_muxer.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace morvane {
namespace {

// Takes null, so that a result of av_guess_format can be passed straight in. The muxers named
// below are refused whatever their codec and flags say.
bool writes_video_files(const AVOutputFormat *f) {
  if (!f || f->video_codec == AV_CODEC_ID_NONE || (f->flags & AVFMT_NOFILE)) return false;
  for (const char *not_one : {"image2", "image2pipe", "rtp", "rtp_mpegts", "sap"})
    if (std::strcmp(f->name, not_one) == 0) return false;
  return true;
}

// Where a trial header goes: nowhere, though it may seek as in a file.
struct Nowhere {
  // size is the furthest point written, not the position: after 100 bytes, a seek to 20 and 10
  // bytes more, at is 30 and size still 100.
  int64_t at = 0, size = 0;
  static int write(void *opaque, uint8_t *, int n) {
    auto *self = static_cast<Nowhere *>(opaque);
    self->at += n;
    self->size = std::max(self->size, self->at);
    return n;
  }
  static int64_t seek(void *opaque, int64_t offset, int whence) {
    auto *self = static_cast<Nowhere *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return self->size;
    self->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self->at + offset : self->size + offset;
    return self->at;
  }
};

// A header of this stream alone, written into nothing: most muxers check
// what they can hold only here.
bool header_takes(const AVOutputFormat *container, const AVCodecParameters &stream, const AVDictionary *metadata,
                  int disposition) {
  AVFormatContext *ctx = nullptr;
  if (avformat_alloc_output_context2(&ctx, container, nullptr, nullptr) < 0 || !ctx) return false;
  const OutputContext owner(ctx);
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  AVStream *st = avformat_new_stream(ctx, nullptr);
  if (!st || avcodec_parameters_copy(st->codecpar, &stream) < 0) throw std::bad_alloc();
  // The tag comes from the source's container and this muxer might refuse it; 0 lets it choose its
  // own.
  st->codecpar->codec_tag = 0;
  st->disposition = disposition;
  av_dict_copy(&st->metadata, metadata, 0);
  // Audio ticks once a sample, 1/48000 s at 48 kHz; everything else uses 1/90000 s.
  st->time_base = stream.codec_type == AVMEDIA_TYPE_AUDIO && stream.sample_rate > 0 ? AVRational{1, stream.sample_rate}
                                                                                    : AVRational{1, 90000};
  Nowhere nowhere;
  const Io io = new_io(true, &nowhere, nullptr, Nowhere::write, Nowhere::seek);
  ctx->pb = io.get();
  // A muxer's no is the answer here, not news; some say it only in a
  // warning ("Stream 0 will be ignored as WebM doesn't support attachments").
  bool ignored = false;
  const LogWatch listening([&](int, const std::string &text) { ignored = ignored || text.find("ignored") != std::string::npos; });
  // The header must be written before `ignored` is looked at, as the warning comes during the
  // call; && keeps that order.
  return avformat_write_header(ctx, nullptr) >= 0 && !ignored;
}

}  // namespace

const AVOutputFormat *container_named(const std::string &name) {
  if (name.empty() || name.find_first_of("/,") != std::string::npos) return nullptr;
  const AVOutputFormat *f = av_guess_format(name.c_str(), nullptr, nullptr);
  // Not a muxer's name, so tried as a file extension: "mkv" is none, but "x.mkv" leads to
  // matroska.
  if (!writes_video_files(f)) f = av_guess_format(nullptr, ("x." + name).c_str(), nullptr);
  return writes_video_files(f) ? f : nullptr;
}

bool video_container_name(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  // A dot in a directory's name is no extension: "clips.v2/out" has none.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  return writes_video_files(av_guess_format(nullptr, path.c_str(), nullptr));
}

const AVOutputFormat *output_container(const std::optional<std::string> &asked, const std::string &path,
                                       const AVInputFormat *input) {
  // The name asked for wins, then the path's extension, then the input's own kind, then Matroska.
  // A name that leads to no container falls through to the next.
  if (asked)
    if (const AVOutputFormat *f = container_named(*asked)) return f;
  if (video_container_name(path)) return av_guess_format(nullptr, path.c_str(), nullptr);
  const std::string names = input ? input->name : "";
  // A demuxer's name can be a list: "matroska,webm" matches "matroska". An MP4 input matches none
  // of the three and ends at Matroska.
  for (const char *streams : {"matroska", "nut", "mpegts"})
    if (av_match_name(streams, names.c_str())) return av_guess_format(streams, nullptr, nullptr);
  return av_guess_format("matroska", nullptr, nullptr);
}

bool holds(const AVOutputFormat *container, const AVCodecParameters &stream, const AVDictionary *metadata,
           int disposition) {
  // A codec table's no is final; a yes, or no table at all, is tried.
  if (stream.codec_type != AVMEDIA_TYPE_ATTACHMENT &&
      avformat_query_codec(container, stream.codec_id, FF_COMPLIANCE_EXPERIMENTAL) == 0)
    return false;
  return header_takes(container, stream, metadata, disposition);
}

bool could_hold(const AVOutputFormat *container, const AVCodecParameters &stream) {
  // Unlike holds, this takes the table's yes without a trial; a negative result means the table
  // cannot tell, and only then is a header tried, without metadata or disposition.
  const int table = avformat_query_codec(container, stream.codec_id, FF_COMPLIANCE_EXPERIMENTAL);
  return table < 0 ? header_takes(container, stream, nullptr, 0) : table == 1;
}

std::string containers_holding(const AVCodecParameters &stream) {
  std::vector<std::string> names;
  for (const char *ext : {"mkv", "mp4", "mov", "webm", "ts", "nut", "avi"})
    if (could_hold(container_named(ext), stream)) names.push_back(ext);
  std::string text;
  // Three names read "mkv, mp4 or mov", two "mkv or mov"; none gives an empty text.
  for (size_t i = 0; i < names.size(); i++)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

bool fragments(const AVOutputFormat *container) {
  // A muxer without private options has no class to search. The flag tells av_opt_find that it
  // gets a pointer to a class, not a live object, so no context is needed.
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
  // The Matroska muxers lack the option that fragments looks for, so they go by name.
  return fragments(container) || std::strcmp(container->name, "matroska") == 0 ||
         std::strcmp(container->name, "webm") == 0;
}

std::string container_title(const AVOutputFormat *container) { return container->name; }

}  // namespace morvane
