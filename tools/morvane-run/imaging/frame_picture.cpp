/*
 * Turns a decoded frame into an 8-bit RGBA Image of the same size. picture_of_frame has sws_matrix
 * choose the coefficients for the format's matrix and sets them with the range before sws_scale,
 * which converts by whatever is set at that moment.
 */
#include "imaging/frame_picture.h"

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

// Compares kr and kb exactly; a matrix that matches none of the four is treated as BT.601.
int sws_matrix(const Matrix &m) {
  const auto is = [&](const Matrix &o) { return m.kr == o.kr && m.kb == o.kb; };
  if (is(bt709)) return SWS_CS_ITU709;
  if (is(bt2020)) return SWS_CS_BT2020;
  if (is({0.212, 0.087})) return SWS_CS_SMPTE240M;
  if (is({0.30, 0.11})) return SWS_CS_FCC;
  return SWS_CS_ITU601;
}

}  // namespace

Image picture_of_frame(const AVFrame &frame, const VideoFormat &format) {
  const std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width, frame.height,
                     AV_PIX_FMT_RGBA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
  if (!sws) throw std::runtime_error("cannot convert a frame to RGB");
  const int *coefficients = sws_getCoefficients(sws_matrix(format.matrix));
  // The RGB side is full range; 0 and 1 << 16 (1.0 in 16.16 fixed point) leave brightness,
  // contrast and saturation unchanged.
  sws_setColorspaceDetails(sws.get(), coefficients, format.full_range ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                           0, 1 << 16, 1 << 16);
  std::vector<uint8_t> rgba(size_t(frame.width) * size_t(frame.height) * 4);
  uint8_t *out[4] = {rgba.data(), nullptr, nullptr, nullptr};
  const int out_stride[4] = {frame.width * 4, 0, 0, 0};
  sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, out, out_stride);
  Image picture;
  picture.width = frame.width;
  picture.height = frame.height;
  // Widens without rescaling: 255 stays 255, as Image's default depth of 8 expects.
  picture.rgba.assign(rgba.begin(), rgba.end());
  return picture;
}

}  // namespace morvane
