// Pictures and video frames through the plug-in: converted to YC pixels,
// tinted in place by func_proc, converted back. Conversions run in bands on
// the host's pool.
#pragma once

#include <vector>

#include "host.h"
#include "image.h"
#include "y4m.h"

namespace morvane {

class FilterHost;

void tint_image(FilterHost &host, Image &image);

// Keeps its YC buffer between frames of one stream.
class FrameTinter {
 public:
  FrameTinter(FilterHost &host, const Y4mHeader &header);
  void tint(Y4mFrame &frame);

 private:
  FilterHost &host_;
  Y4mHeader header_;
  std::vector<YC_PIXEL> yc_;
};

}  // namespace morvane
