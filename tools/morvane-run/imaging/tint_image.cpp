#include "imaging/tint_image.h"

#include <memory>

#include "host/filter/tint.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image, Timings *timings) {
  // Not value-initialised: the conversion writes every pixel, and zeroing
  // first would touch the whole buffer once more.
  std::unique_ptr<YC_PIXEL[]> yc(new YC_PIXEL[static_cast<size_t>(image.width) * image.height]);
  tint_rgba(host, {image.rgba.data(), image.width, image.depth}, image.height, yc.get(), timings);
}

}  // namespace morvane
