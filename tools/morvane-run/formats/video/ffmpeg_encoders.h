// The encoders of FFmpeg's libraries as the command line names them, and
// what each takes of the settings a user gives: its constant quality's
// range, its speed presets, a bit rate. Checked before an encoder is opened,
// so that a setting it cannot take is said once, in morvane-run's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"

namespace morvane {

struct EncoderChoice {
  std::optional<std::string> codec;    // the video encoder; else the input's codec family
  std::optional<int> crf;              // the encoder's constant quality
  std::optional<int64_t> bitrate;      // bits a second, in place of a constant quality
  std::optional<std::string> preset;   // the encoder's speed preset (x264's "slow", SVT-AV1's 8)
};

// The video encoders --codec offers (--list-codecs, the completion, the
// names a mistyped one is matched against): those of this build's FFmpeg
// that run in software, not on a device of their own (VA-API, NVENC, V4L2,
// Quick Sync, OpenMAX), and not experimental ones, by name, with FFmpeg's title.
struct EncoderName {
  std::string name, title;
};
std::vector<EncoderName> video_encoders();

// The encoder of this kind that an encoder's name (libx264) or a codec's
// (h264) names; null for none.
const AVCodec *encoder_named(const std::string &name, AVMediaType kind);
// "no video encoder named 'x264': did you mean libx264?": the nearest of
// the encoders of that kind (for video, those of video_encoders()).
std::string no_encoder_named(const std::string &typed, AVMediaType kind);

// The constant quality an encoder takes, lowest to highest; none for one
// that has none (a lossless codec, raw video).
struct QualityRange {
  int lowest, highest;
};
std::optional<QualityRange> crf_range(const AVCodec *codec);

// Whether `value` is a speed preset of any encoder here (x264's names, a
// number): what --encoder-preset can mean before the encoder is known.
bool preset_of_some_encoder(const std::string &value);
// "--encoder-preset wants ..., not 'slw': did you mean slow?".
std::string no_preset_named(const std::string &value);

// Throws naming the encoder and what it takes where the choice asks what it
// cannot do: --crf out of its range or where it has none, a preset it does
// not know or none at all, a bit rate for a lossless codec, --crf and a bit
// rate both.
void check_video_settings(const AVCodec *codec, const EncoderChoice &choice);

// Throws where the encoder takes no frames of this size (SVT-AV1: 64x64 at least).
void check_frame_size(const AVCodec *codec, int width, int height);

// The encoder's options for the choice: a constant quality (18 for x264 and
// x265, 24 for VP9 ... where none is given) or the bit rate asked, and the
// speed preset, as `e` and the options it is opened with take them.
void video_quality_options(AVCodecContext *e, const AVCodec *codec, const EncoderChoice &choice, AVDictionary **opts);

// A bit rate as a user writes it: 128k, 2.5M, 96000; nullopt for anything else.
std::optional<int64_t> parse_bitrate(const std::string &text);

}  // namespace morvane
