#include "video_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace morvane::test {

std::pair<int, int> tint_chroma(double kr, double kb, int bits, bool full, int r, int g, int b) {
  const double R = r / 255.0, G = g / 255.0, B = b / 255.0, Y = kr * R + (1 - kr - kb) * G + kb * B;
  const long cb = std::lround((B - Y) / (2 * (1 - kb)) * 4096), cr = std::lround((R - Y) / (2 * (1 - kr)) * 4096);
  const double unit = 1 << (bits - 8), span = full ? (1 << bits) - 1 : 224 * unit, mid = 1 << (bits - 1);
  auto sample = [&](long c) { return int(std::clamp(mid + std::floor(c * span / 4096 + 0.5), 0.0, double((1 << bits) - 1))); };
  return {sample(cb), sample(cr)};
}

Planes first_frame(const MorvaneRun &t, const std::string &file, const std::string &pix_fmt, int w, int h, int bits,
                   int log2_w, int log2_h) {
  const bool grey = pix_fmt.rfind("gray", 0) == 0;
  const std::string raw = t.capture("ffmpeg -v error -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " -");
  const int bps = bits > 8 ? 2 : 1;
  const int cw = -((-w) >> log2_w), ch = -((-h) >> log2_h);
  Planes p;
  const size_t luma = size_t(w) * h, chroma = grey ? 0 : size_t(cw) * ch;
  if (raw.size() < (luma + 2 * chroma) * bps) return p;
  auto at = [&](size_t i) {
    const auto *b = reinterpret_cast<const unsigned char *>(raw.data()) + i * bps;
    return uint16_t(bps == 2 ? b[0] | b[1] << 8 : b[0]);
  };
  for (size_t i = 0; i < luma; i++) p.y.push_back(at(i));
  for (size_t i = 0; i < chroma; i++) p.u.push_back(at(luma + i)), p.v.push_back(at(luma + chroma + i));
  return p;
}

std::string probe(const MorvaneRun &t, const std::string &file, const std::string &what) {
  std::string v = t.capture("ffprobe -v error " + what + " -of default=nw=1:nk=1 '" + file + "'");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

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
