// What the video tests share: the tint's chroma as an independent model
// computes it, frames and facts as ffmpeg and ffprobe read them, and clips
// made by ffmpeg.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run_support.h"

namespace morvane::test {

// The tint's chroma as samples: the host converts the 8-bit colour to Cb and
// Cr in steps of 1/4096 by the stream's matrix, then to the stream's samples.
std::pair<int, int> tint_chroma(double kr, double kb, int bits, bool full, int r = 107, int g = 74, int b = 43);

struct Planes {
  std::vector<uint16_t> y, u, v;
};

// The first frame's planes as ffmpeg decodes them, in the given format
// (grey formats: luma alone).
Planes first_frame(const MorvaneRun &t, const std::string &file, const std::string &pix_fmt, int w, int h, int bits,
                   int log2_w, int log2_h);

// ffprobe's values, one a line, without the keys ("-show_entries ...").
std::string probe(const MorvaneRun &t, const std::string &file, const std::string &what);
// Frames of the first video stream as ffprobe counts them by decoding.
int frame_count(const MorvaneRun &t, const std::string &file);
// The MD5 of the data of the packets of the file's sound, as they are (AAC without its ADTS headers).
std::string audio_md5(const MorvaneRun &t, const std::string &file);

// Runs ffmpeg with these arguments in the test's folder (-v error -y before them).
void ffmpeg(const MorvaneRun &t, const std::string &args);

// The program as the tests run it, for commands of their own.
inline const std::string morvane_run_cmd = "'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "'";

}  // namespace morvane::test
