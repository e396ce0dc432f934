#include "tint.h"

#include <algorithm>
#include <memory>

#include "convert.h"
#include "filter_host.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image) {
  // Not value-initialised: the conversion writes every pixel, and zeroing
  // first would touch the whole buffer once more.
  std::unique_ptr<YC_PIXEL[]> yc(new YC_PIXEL[static_cast<size_t>(image.width) * image.height]);
  const double cost = convert_seconds_per_pixel;
  Bands &bands = host.bands();
  Timings *t = host.timings();
  {
    Timings::Scope scope(t, Timings::to_yc);
    bands.for_rows(image.height, image.width, cost, [&](int32_t begin, int32_t end) { image_to_yc(image, begin, end, yc.get()); });
  }
  {
    Timings::Scope scope(t, Timings::tint);
    host.tint(yc.get(), image.width, image.height, image.width);
  }
  Timings::Scope scope(t, Timings::from_yc);
  bands.for_rows(image.height, image.width, cost, [&](int32_t begin, int32_t end) { yc_to_image(yc.get(), begin, end, image); });
}

FrameTinter::FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out)
    : host_(host), from_(in), to_(out), yc_(size_t(in.width) * in.height) {}

void FrameTinter::tint(const FrameView &in, const FrameView &out) {
  const VideoFormat &f = from_.format(), &o = to_.format();
  const double cost = convert_seconds_per_pixel;
  Bands &bands = host_.bands();
  Timings *t = host_.timings();
  {
    Timings::Scope scope(t, Timings::to_yc);
    bands.for_rows(f.height, f.width, cost, [&](int32_t begin, int32_t end) { from_.to_yc(in, begin, end, yc_.data()); });
  }
  {
    Timings::Scope scope(t, Timings::tint);
    host_.set_matrix(f.matrix);
    host_.tint(yc_.data(), f.width, f.height, f.width);
  }
  // Bands of chroma rows, each with the luma rows it covers.
  Timings::Scope scope(t, Timings::from_yc);
  const int32_t per_chroma_row = 1 << o.log2_chroma_h;
  bands.for_rows(o.chroma_height(), int64_t{o.width} * per_chroma_row, cost, [&](int32_t begin, int32_t end) {
    to_.luma_from_yc(yc_.data(), begin * per_chroma_row, std::min(o.height, end * per_chroma_row), out);
    to_.chroma_from_yc(yc_.data(), begin, end, out);
  });
}

void FrameTinter::tint(Y4mFrame &frame) {
  const VideoFormat &f = from_.format(), &o = to_.format();
  const FrameView in = frame.view(f);
  if (f.grey) {
    const size_t chroma = size_t(o.chroma_width()) * o.chroma_height() * o.bytes_per_sample();
    frame.u.resize(chroma);
    frame.v.resize(chroma);
  }
  tint(in, frame.view(o));
}

}  // namespace morvane
