#include "imaging/scaler.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace morvane {
namespace {

struct SwsFree {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};

// Planar G, B, R, A: libswscale scales planar RGB plane by plane, where
// packed RGB would go through its internal Y'CbCr and lose colour.
constexpr std::array<int, 4> plane_of_sample = {2, 0, 1, 3};  // R, G, B, A to G, B, R, A

// Rows [begin, end) of a picture as RGBA samples, the first at its start.
using Strip = std::function<const uint16_t *(int32_t begin, int32_t end)>;

// libswscale reads a little past the right end of a source row (a filter's
// last taps, at some ratios) and writes past the end of a destination row
// (its SIMD stores, a narrow picture): each source row goes on with copies
// of its last sample, each destination row has room after it.
constexpr size_t row_room = 96;

// Rows of the picture into planes of `Sample`, `stride` samples a row, alpha
// opaque when it has none.
template <typename Sample>
void to_planes(const Image &in, const uint16_t *rgba, int32_t begin, int32_t end, size_t stride,
               std::array<std::vector<Sample>, 4> &planes) {
  const size_t width = size_t(in.width);
  const Sample opaque = Sample(in.depth == 16 ? 65535 : 255);
  for (auto &p : planes) p.resize(stride * size_t(end - begin));
  for (int32_t y = begin; y < end; y++) {
    const uint16_t *s = rgba + 4 * width * size_t(y - begin);
    const size_t row = stride * size_t(y - begin);
    for (size_t x = 0; x < width; x++)
      for (int k = 0; k < 4; k++)
        planes[size_t(plane_of_sample[size_t(k)])][row + x] =
            k == 3 && !in.has_alpha ? opaque : Sample(s[4 * x + size_t(k)]);
    for (auto &p : planes) std::fill(&p[row + width], &p[row + stride], p[row + width - 1]);
  }
}

template <typename Sample>
void scale_in_strips(SwsContext *sws, const Image &in, const Strip &strip_of, std::array<uint8_t *, 4> out,
                     std::array<int, 4> out_stride) {
  constexpr int32_t strip = 64;
  std::array<std::vector<Sample>, 4> planes;
  const size_t samples = size_t(in.width) + row_room;
  const int stride = int(sizeof(Sample) * samples);
  const std::array<int, 4> strides = {stride, stride, stride, stride};
  for (int32_t y = 0; y < in.height; y += strip) {
    const int32_t end = std::min(in.height, y + strip);
    to_planes(in, strip_of(y, end), y, end, samples, planes);
    const std::array<const uint8_t *, 4> src = {
        reinterpret_cast<const uint8_t *>(planes[0].data()), reinterpret_cast<const uint8_t *>(planes[1].data()),
        reinterpret_cast<const uint8_t *>(planes[2].data()), reinterpret_cast<const uint8_t *>(planes[3].data())};
    sws_scale(sws, src.data(), strides.data(), y, end - y, out.data(), out_stride.data());
  }
}

// `in` at exactly width x height; `in` gives the size and the samples' kind,
// its rows come from `strip_of`.
Image scaled_to(const Image &in, const Strip &strip_of, int32_t width, int32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.has_alpha = in.has_alpha;
  const std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(in.width, in.height, in.depth == 16 ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRAP, out.width, out.height,
                     AV_PIX_FMT_GBRAP, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!sws)
    throw std::runtime_error("cannot scale a " + std::to_string(in.width) + "x" + std::to_string(in.height) +
                             " picture");
  const int stride = int(size_t(out.width) + row_room);
  const size_t plane = size_t(stride) * size_t(out.height);
  std::vector<uint8_t> planes(4 * plane + row_room);
  const std::array<uint8_t *, 4> dst = {&planes[0], &planes[plane], &planes[2 * plane], &planes[3 * plane]};
  const std::array<int, 4> dst_stride = {stride, stride, stride, stride};
  if (in.depth == 16)
    scale_in_strips<uint16_t>(sws.get(), in, strip_of, dst, dst_stride);
  else
    scale_in_strips<uint8_t>(sws.get(), in, strip_of, dst, dst_stride);
  out.rgba.resize(4 * size_t(out.width) * size_t(out.height));
  for (size_t y = 0, i = 0; y < size_t(out.height); y++)
    for (size_t x = 0; x < size_t(out.width); x++, i++)
      for (int k = 0; k < 4; k++)
        out.rgba[4 * i + size_t(k)] = dst[size_t(plane_of_sample[size_t(k)])][y * size_t(stride) + x];
  return out;
}

Strip rows_of(const Image &in) {
  return [&in](int32_t begin, int32_t) { return &in.rgba[4 * size_t(in.width) * size_t(begin)]; };
}

// libswscale (5.1) faults, fed a picture in strips, when it makes it more
// than about 160 times smaller across or down (a long screenshot in a
// phone's view, a panorama on a contact sheet): a larger reduction is made
// in steps of at most this much, the first from the picture's own rows.
constexpr int32_t most_in_one_step = 64;

Image scaled(const Image &in, const Strip &strip_of, int32_t width, int32_t height) {
  const double scale = std::min({1.0, double(width) / in.width, double(height) / in.height});
  const int32_t w = std::max(1, int32_t(in.width * scale)), h = std::max(1, int32_t(in.height * scale));
  auto step = [&](int32_t from, int32_t to) { return std::max(to, (from + most_in_one_step - 1) / most_in_one_step); };
  Image part = scaled_to(in, strip_of, step(in.width, w), step(in.height, h));
  while (part.width != w || part.height != h) part = scaled_to(part, rows_of(part), step(part.width, w), step(part.height, h));
  return part;
}

}  // namespace

Image scaled_to_fit(const Image &in, int32_t width, int32_t height) { return scaled(in, rows_of(in), width, height); }

Image scaled_to_fit(PictureReader &reader, int32_t width, int32_t height) {
  const Image &in = reader.header();
  std::vector<uint16_t> rows;
  return scaled(
      in,
      [&](int32_t begin, int32_t end) {
        rows.resize(4 * size_t(in.width) * size_t(end - begin));
        reader.read_rows(rows.data(), end - begin);
        return rows.data();
      },
      width, height);
}

}  // namespace morvane
