#include "tint.h"

#include <algorithm>

#include "convert.h"
#include "filter_host.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image) {
  std::vector<YC_PIXEL> yc(static_cast<size_t>(image.width) * image.height);
  const double cost = convert_seconds_per_pixel;
  Bands &bands = host.bands();
  bands.for_rows(image.height, image.width, cost, [&](int32_t begin, int32_t end) { image_to_yc(image, begin, end, yc.data()); });
  host.tint(yc.data(), image.width, image.height, image.width);
  bands.for_rows(image.height, image.width, cost, [&](int32_t begin, int32_t end) { yc_to_image(yc.data(), begin, end, image); });
}

FrameTinter::FrameTinter(FilterHost &host, const Y4mHeader &header)
    : host_(host), header_(header), yc_(static_cast<size_t>(header.width) * header.height) {}

void FrameTinter::tint(Y4mFrame &frame) {
  const Y4mHeader &h = header_;
  const double cost = convert_seconds_per_pixel;
  Bands &bands = host_.bands();
  bands.for_rows(h.height, h.width, cost, [&](int32_t begin, int32_t end) { frame_to_yc(h, frame, begin, end, yc_.data()); });
  host_.tint(yc_.data(), h.width, h.height, h.width);
  // Bands of chroma rows, each with the luma rows it covers.
  const int32_t per_chroma_row = h.chroma_420 ? 2 : 1;
  bands.for_rows(h.chroma_height(), int64_t{h.width} * per_chroma_row, cost, [&](int32_t begin, int32_t end) {
    yc_to_frame_luma(h, yc_.data(), begin * per_chroma_row, std::min(h.height, end * per_chroma_row), frame);
    yc_to_frame_chroma(h, yc_.data(), begin, end, frame);
  });
}

}  // namespace morvane
