// What the video tests share besides run_support.h: facts as ffmpeg and
// ffprobe read them, and clips made by ffmpeg.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run_support.h"

namespace morvane::test {

// (The tint's chroma as the model gives it, the first frame's planes and
// ffprobe's values are in run_support.h, which the picture tests share.)
// Frames of the first video stream as ffprobe counts them by decoding.
int frame_count(const MorvaneRun &t, const std::string &file);
// The MD5 of the data of the packets of the file's sound, as they are (AAC without its ADTS headers).
std::string audio_md5(const MorvaneRun &t, const std::string &file);

// The first video stream of a file decoded by libavcodec as ffmpeg decodes
// it (with `threads` frame threads, the decoder careful as morvane-run's
// is): its packets and frames, the frames it flagged as concealed or
// corrupt, the packets it refused, and the errors it logged.
struct DecoderReport {
  int packets = 0, frames = 0, flagged = 0, refused = 0, errors = 0;
};
DecoderReport decode_report(const std::string &path, int threads);

// Runs ffmpeg with these arguments in the test's folder (-v error -y before them).
void ffmpeg(const MorvaneRun &t, const std::string &args);

// The program as the tests run it, for commands of their own.
inline const std::string morvane_run_cmd = "'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "'";

}  // namespace morvane::test
