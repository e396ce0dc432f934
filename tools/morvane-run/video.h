// Video files through FFmpeg's libraries: any container and codec libavformat
// and libavcodec open, each frame decoded in its own pixel format, converted
// into the host's YC pixels by the stream's matrix and range, tinted by
// func_proc, converted back and encoded; sound, subtitles and attachments
// copied packet for packet; timestamps, colour tags, rotation, chapters and
// metadata kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace morvane {

class FilterHost;

struct VideoOptions {
  std::optional<std::string> codec;  // the encoder; else the input's codec family
  std::optional<int> crf;            // the encoder's constant quality
  bool keep_partial = false;         // a file that breaks off: write the frames that decoded
};

// Whether libavformat would write a file of this name (mp4, mkv, mov, webm, avi, y4m ...).
bool video_output_name(const std::string &path);

using VideoProgress = std::function<void(int64_t frames, int64_t total)>;  // total 0: unknown
using VideoWarn = std::function<void(const std::string &)>;

// `in` is open on the file's first byte; `in_name` names it in messages.
// Throws std::runtime_error naming the file and the reason; the output is
// committed only when whole (or, with keep_partial, as far as it decoded).
void tint_video(FilterHost &host, FILE *in, const std::string &in_name, const std::string &out_path,
                const VideoOptions &options, const VideoProgress &progress, const VideoWarn &warn);

}  // namespace morvane
