#include "video_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace morvane::test {

int frame_count(const MorvaneRun &t, const std::string &file) {
  return std::atoi(probe(t, file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
}

std::string audio_md5(const MorvaneRun &t, const std::string &file) {
  // (MPEG-TS lists a program's streams again)
  const bool aac = probe(t, file, "-select_streams a:0 -show_entries stream=codec_name").rfind("aac", 0) == 0;
  // each packet's data hash (framemd5's sixth column), not its timestamps or side data
  return t.capture("ffmpeg -v error -i '" + file + "' -map 0:a -c copy " + (aac ? "-bsf:a aac_adtstoasc " : "") +
                   "-f framemd5 - | grep -v '^#' | cut -d, -f6 | md5sum");
}

void ffmpeg(const MorvaneRun &t, const std::string &args) { t.capture("ffmpeg -v error -y " + args + " </dev/null"); }

}  // namespace morvane::test
