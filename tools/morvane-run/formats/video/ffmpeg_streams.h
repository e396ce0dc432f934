// What a user asks of the input's streams besides the video: the kinds and
// streams left out on purpose, the encoders for sound and subtitles that
// are converted, or "copy" for none. (What the container then holds,
// converts or refuses is the output's: ffmpeg_output, ffmpeg_transcode.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"

namespace morvane {

// The kinds --drop names, as bits.
enum StreamKind : unsigned {
  kind_video = 1,  // every video stream but the first, cover art included
  kind_audio = 2,
  kind_subtitle = 4,
  kind_attachment = 8,
  kind_data = 16,
  kind_chapters = 32,
};

struct StreamChoice {
  unsigned drop = 0;               // StreamKind bits: the kinds left out on purpose
  std::vector<int> drop_streams;   // input streams left out on purpose, by number
  std::optional<std::string> audio_codec;     // the encoder for all sound, or "copy": as it is or refused
  std::optional<std::string> subtitle_codec;  // the same for subtitles
  std::optional<int64_t> audio_bitrate;       // of converted sound, bits a second
};

// "subtitle" -> kind_subtitle; 0 for a word that names none.
unsigned stream_kind_named(const std::string &word);
// "audio, subtitle, attachment, data, video or chapters".
std::string stream_kind_names();
// The same as words.
std::vector<std::string> stream_kind_words();
// The kind a stream is left out by: cover art is video, a data stream data.
StreamKind kind_of(const AVStream &stream);
// "subtitle" for kind_subtitle.
const char *kind_name(StreamKind kind);

// "--drop subtitle" or "--drop 3": what leaves the stream out on purpose;
// nullopt where nothing does. (The first video, the one tinted, is never
// asked about: --drop video leaves out the others.)
std::optional<std::string> left_out_by(const StreamChoice &choice, const AVStream &stream);

// Whether the stream is one the MP4 family's reader takes into the file's
// metadata, which is kept where the output keeps metadata (and where it is
// the MP4 family, written as such a track again): its chapter track (the
// chapters) and its timecode track (the video stream's timecode tag).
bool read_as_metadata(const AVFormatContext &input, const AVStream &stream);

}  // namespace morvane
