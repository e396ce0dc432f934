#include "tint.h"

#include "filter_host.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image) {
  std::vector<YC_PIXEL> yc(static_cast<size_t>(image.width) * image.height);
  host.tint_strips(
      yc.data(), image.width, image.height, FilterHost::strip_rows_for(image.width),
      [&](int32_t begin, int32_t end) { image_to_yc(image, begin, end, yc.data()); },
      [&](int32_t begin, int32_t end) { yc_to_image(yc.data(), begin, end, image); });
}

FrameTinter::FrameTinter(FilterHost &host, const Y4mHeader &header)
    : host_(host), header_(header), yc_(static_cast<size_t>(header.width) * header.height) {}

void FrameTinter::tint(Y4mFrame &frame) {
  const Y4mHeader &h = header_;
  // Strips of an even number of rows hold whole 4:2:0 chroma rows.
  host_.tint_strips(
      yc_.data(), h.width, h.height, FilterHost::strip_rows_for(h.width),
      [&](int32_t begin, int32_t end) { frame_to_yc(h, frame, begin, end, yc_.data()); },
      [&](int32_t begin, int32_t end) {
        yc_to_frame_luma(h, yc_.data(), begin, end, frame);
        if (h.chroma_420)
          yc_to_frame_chroma(h, yc_.data(), begin / 2, (end + 1) / 2, frame);
        else
          yc_to_frame_chroma(h, yc_.data(), begin, end, frame);
      });
}

}  // namespace morvane
