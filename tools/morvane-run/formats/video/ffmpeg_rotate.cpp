/*
 * Turns a stream's display matrix into clockwise quarter turns and applies such turns to decoded
 * frames. display_turn reads the matrix, check_turnable rejects pixel layouts that a quarter turn
 * would alter, and turn_frame moves the samples plane by plane through turn_plane. turn_frame does
 * not repeat the layout check, so a caller must make it first.
 */
#include "formats/video/ffmpeg_rotate.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace morvane {
namespace {

// Sample cells of `Size` bytes (a sample, or an interleaved chroma pair)
// from a w x h plane into the turned plane.
template <int Size>
void turn_plane(const uint8_t *src, ptrdiff_t src_stride, int w, int h, uint8_t *dst, ptrdiff_t dst_stride,
                int quarters) {
  const int ow = quarters % 2 ? h : w, oh = quarters % 2 ? w : h;
  for (int y = 0; y < oh; y++) {
    uint8_t *row = dst + y * dst_stride;
    for (int x = 0; x < ow; x++) {
      int sx, sy;
      switch (quarters) {
        // Coordinates run from output to source. For a 4 x 2 plane the output is 2 x 4, and its
        // top left cell comes from source (0, 1), the bottom left.
        case 1: sx = y, sy = h - 1 - x; break;          // clockwise
        case 2: sx = w - 1 - x, sy = h - 1 - y; break;  // upside down
        default: sx = w - 1 - y, sy = x; break;         // anticlockwise
      }
      std::memcpy(row + x * Size, src + sy * src_stride + sx * Size, Size);
    }
  }
}

}  // namespace

Turn display_turn(const AVStream &stream) {
  Turn t;
  for (int i = 0; i < stream.nb_side_data; i++) {
    const AVPacketSideData &sd = stream.side_data[i];
    if (sd.type != AV_PKT_DATA_DISPLAYMATRIX || sd.size < 9 * sizeof(int32_t)) continue;
    int32_t m[9];
    // Copied out because side data is a plain byte buffer, not an array of int32_t.
    std::memcpy(m, sd.data, sizeof m);
    const double angle = av_display_rotation_get(m);
    // FFmpeg gives NaN for a matrix that has no usable scale, which is taken as no turn.
    if (std::isnan(angle)) return t;
    // the matrix turns anticlockwise; players turn by its opposite
    t.degrees = std::fmod(360.0 - angle + 360.0, 360.0);
    // An angle of -90 gives 810, then 90 degrees, so one quarter. 359.8 rounds to 4 quarters,
    // which wraps to 0 below, while exact compares with the unwrapped 4 and finds only 0.2 degrees
    // between them.
    const double quarters = std::round(t.degrees / 90);
    t.quarters = int(quarters) % 4;
    // A negative determinant means the matrix reflects as well as rotates.
    t.mirrored = double(m[0]) * m[4] - double(m[1]) * m[3] < 0;
    t.exact = !t.mirrored && std::fabs(t.degrees - quarters * 90) < 0.5;
  }
  return t;
}

std::string Turn::said() const {
  return std::string(mirrored ? "mirrored and " : "") + "turned by " + std::to_string(int(std::lround(degrees)) % 360) +
         "° clockwise";
}

void check_turnable(AVPixelFormat format, int quarters) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
  // 4:2:2 halves chroma across but not down, so a quarter turn would swap the two; a half turn
  // leaves the layout alone.
  if (quarters % 2 && d->log2_chroma_w != d->log2_chroma_h)
    throw std::runtime_error(std::string("a quarter turn of ") + d->name +
                             " frames would change their chroma layout: --apply-rotation turns only 4:2:0 and 4:4:4");
}

void turn_frame(const AVFrame &in, int quarters, AVFrame &out) {
  const int w = quarters % 2 ? in.height : in.width, h = quarters % 2 ? in.width : in.height;
  if (!out.data[0] || out.width != w || out.height != h || out.format != in.format) {
    av_frame_unref(&out);
    out.format = in.format;
    out.width = w;
    out.height = h;
    if (av_frame_get_buffer(&out, 0) < 0) throw std::bad_alloc();
  }
  // A reused buffer may still be referenced elsewhere, such as by an encoder, and must not be
  // changed under it.
  if (av_frame_make_writable(&out) < 0) throw std::bad_alloc();
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(in.format));
  for (int p = 0; p < 4 && in.data[p]; p++) {
    int cell = 0;  // bytes a pixel takes in this plane
    bool chroma = false;
    // The largest step in the plane is the unit moved: NV12's chroma plane has a step of 2, so
    // each U and V pair stays together.
    for (int c = 0; c < d->nb_components; c++)
      if (d->comp[c].plane == p) cell = std::max(cell, d->comp[c].step), chroma = chroma || c > 0;
    // Negating around the shift rounds up: a width of 5 halved gives 3 chroma samples, not 2.
    const int pw = chroma ? -((-in.width) >> d->log2_chroma_w) : in.width;
    const int ph = chroma ? -((-in.height) >> d->log2_chroma_h) : in.height;
    switch (cell) {
      case 1: turn_plane<1>(in.data[p], in.linesize[p], pw, ph, out.data[p], out.linesize[p], quarters); break;
      case 2: turn_plane<2>(in.data[p], in.linesize[p], pw, ph, out.data[p], out.linesize[p], quarters); break;
      case 4: turn_plane<4>(in.data[p], in.linesize[p], pw, ph, out.data[p], out.linesize[p], quarters); break;
      default: throw std::runtime_error(std::string("cannot turn frames in ") + d->name);
    }
  }
  av_frame_copy_props(&out, &in);
}

}  // namespace morvane
