/*
 * Matches the user's --drop words and numbers to input streams. One table ties each kind's bit to
 * its word, and both the parsing and the messages go through it. left_out_by tells whether a
 * choice drops a stream, and read_as_metadata spots MOV tracks whose content the reader has
 * already turned into chapters or tags.
 */
#include "formats/video/ffmpeg_streams.h"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {

struct KindName {
  StreamKind kind;
  const char *name;
};
// The order here is the order in which the words are listed in messages.
constexpr KindName kinds[] = {{kind_audio, "audio"},       {kind_subtitle, "subtitle"}, {kind_attachment, "attachment"},
                              {kind_data, "data"},         {kind_video, "video"},       {kind_chapters, "chapters"}};

}  // namespace

unsigned stream_kind_named(const std::string &word) {
  for (const KindName &k : kinds)
    if (word == k.name) return k.kind;
  // No kind has the value 0, so it can stand for an unknown word.
  return 0;
}

std::vector<std::string> stream_kind_words() {
  std::vector<std::string> words;
  for (const KindName &k : kinds) words.push_back(k.name);
  return words;
}

std::string stream_kind_names() {
  const std::vector<std::string> words = stream_kind_words();
  std::string text;
  // Three words a, b and c come out as "a, b or c".
  for (size_t i = 0; i < words.size(); i++) text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

const char *kind_name(StreamKind kind) {
  for (const KindName &k : kinds)
    if (k.kind == kind) return k.name;
  return "data";
}

StreamKind kind_of(const AVStream &stream) {
  switch (stream.codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return kind_video;
    case AVMEDIA_TYPE_AUDIO: return kind_audio;
    case AVMEDIA_TYPE_SUBTITLE: return kind_subtitle;
    case AVMEDIA_TYPE_ATTACHMENT: return kind_attachment;
    // Unknown types count as data too, so --drop data leaves them out.
    default: return kind_data;
  }
}

std::optional<std::string> left_out_by(const StreamChoice &choice, const AVStream &stream) {
  // The number is tried before the kind, so a stream matched by both is reported by its number.
  if (std::find(choice.drop_streams.begin(), choice.drop_streams.end(), stream.index) != choice.drop_streams.end())
    return "--drop " + std::to_string(stream.index);
  const StreamKind kind = kind_of(stream);
  if (choice.drop & kind) return std::string("--drop ") + kind_name(kind);
  return std::nullopt;
}

// libavformat's MOV reader takes a QuickTime chapter track's samples for
// the chapters and leaves the track unread (discarded), as data; a
// timecode track's first sample becomes the video streams' timecode tag.
bool read_as_metadata(const AVFormatContext &input, const AVStream &stream) {
  if (std::strncmp(input.iformat->name, "mov,", 4) != 0 || stream.codecpar->codec_type != AVMEDIA_TYPE_DATA) return false;
  if (input.nb_chapters > 0 && stream.discard == AVDISCARD_ALL) return true;
  if (stream.codecpar->codec_tag != MKTAG('t', 'm', 'c', 'd')) return false;
  // The track counts as kept only if a video stream really carries the timecode tag; otherwise it
  // is handled like other data streams.
  for (unsigned i = 0; i < input.nb_streams; i++)
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && av_dict_get(input.streams[i]->metadata, "timecode", nullptr, 0))
      return true;
  return false;
}

}  // namespace morvane
