#include "tint.h"

#include "filter_host.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image) {
  std::vector<YC_PIXEL> yc(static_cast<size_t>(image.width) * image.height);
  host.for_rows(image.height, image.width, [&](int32_t begin, int32_t end) { image_to_yc(image, begin, end, yc.data()); });
  host.tint(yc.data(), image.width, image.height, image.width);
  host.for_rows(image.height, image.width, [&](int32_t begin, int32_t end) { yc_to_image(yc.data(), begin, end, image); });
}

FrameTinter::FrameTinter(FilterHost &host, const Y4mHeader &header)
    : host_(host), header_(header), yc_(static_cast<size_t>(header.width) * header.height) {}

void FrameTinter::tint(Y4mFrame &frame) {
  const Y4mHeader &h = header_;
  host_.for_rows(h.height, h.width, [&](int32_t begin, int32_t end) { frame_to_yc(h, frame, begin, end, yc_.data()); });
  host_.tint(yc_.data(), h.width, h.height, h.width);
  host_.for_rows(h.height, h.width, [&](int32_t begin, int32_t end) { yc_to_frame_luma(h, yc_.data(), begin, end, frame); });
  const int32_t block = h.chroma_420 ? 4 : 1;
  host_.for_rows(h.chroma_height(), int64_t{h.chroma_width()} * block,
                 [&](int32_t begin, int32_t end) { yc_to_frame_chroma(h, yc_.data(), begin, end, frame); });
}

}  // namespace morvane
