// What a video frame's samples are: its size, chroma subsampling, depth,
// range and matrix, and where its planes lie in memory. YUV4MPEG2 streams and
// frames decoded by FFmpeg's libraries are described alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/colour/color_model.h"

namespace morvane {

struct VideoFormat {
  int32_t width = 0, height = 0;
  int log2_chroma_w = 1, log2_chroma_h = 1;  // 4:2:0 is 1, 1; 4:2:2 is 1, 0; 4:4:4 is 0, 0; 4:1:1 is 2, 0
  bool grey = false;                         // luma alone
  int bits = 8;                              // 8 to 16
  bool full_range = false;                   // else Y 16..235 and C 16..240, scaled to the depth
  Matrix matrix = bt601;

  int32_t chroma_width() const { return -((-width) >> log2_chroma_w); }
  int32_t chroma_height() const { return -((-height) >> log2_chroma_h); }
  int bytes_per_sample() const { return bits > 8 ? 2 : 1; }
};

// One plane: `step` samples from one pixel's sample to the next (2 for the
// interleaved chroma of NV12), each stored `shift` bits up (6 for P010).
struct PlaneView {
  uint8_t *data = nullptr;
  ptrdiff_t stride = 0;  // bytes from a row to the next
  int step = 1;
  int shift = 0;
};

struct FrameView {
  PlaneView y, u, v;
};

// The format a tinted frame is written in: the input's, but for grey,
// which has no chroma to carry the tint and becomes 4:4:4 of the same depth.
inline VideoFormat tinted_format(const VideoFormat &in) {
  VideoFormat out = in;
  if (out.grey) out.grey = false, out.log2_chroma_w = out.log2_chroma_h = 0;
  return out;
}

}  // namespace morvane
