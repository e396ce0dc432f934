// Pictures and video frames through the plug-in: converted to the host's YC
// pixels, tinted in place by func_proc, converted back. The conversions run
// inside the plug-in's bands where it fills on the host's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "colour/convert.h"
#include "formats/picture.h"
#include "formats/video_format.h"
#include "host.h"
#include "system/timings.h"

namespace morvane {

class FilterHost;

// A picture's YC pixels (pitch = width) through func_proc, made and taken
// band by band: `make(begin, end)` writes rows [begin, end) just before the
// plug-in's worker fills them and `take(begin, end)` reads them just after,
// on that worker's thread while the band is in its cache, so that the YC
// pixels make no round trip through memory. Without the multi-thread box
// (or from a plug-in that fills without the host's threads) the whole
// picture is made, filled and taken in turn, each in bands of the pool's.
// Timings (may be null) count the bands' making and taking as to_yc and
// from_yc, shared out over the threads.
using Rows = std::function<void(int32_t begin, int32_t end)>;
void tint_in_bands(FilterHost &host, YC_PIXEL *yc, int32_t width, int32_t height, const Rows &make, const Rows &take,
                   Timings *timings);

// The rows of an RGBA picture through the plug-in, `yc` its YC pixels' room.
void tint_rgba(FilterHost &host, const RgbaRows &rgba, int32_t height, YC_PIXEL *yc, Timings *timings);
void tint_image(FilterHost &host, Image &image, Timings *timings = nullptr);

// Frames of one format through the plug-in, its YC buffer kept between them.
class FrameTinter {
 public:
  // `out` is `in` or, for grey, its 4:4:4 form (tinted_format).
  FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out, Timings *timings);
  // Reads `in`, writes `out`; they may be the same frame.
  void tint(const FrameView &in, const FrameView &out);
  const VideoFormat &input_format() const { return from_.format(); }

 private:
  FilterHost &host_;
  Timings *timings_;
  VideoConverter from_, to_;
  std::vector<YC_PIXEL> yc_;
  std::vector<uint8_t> chroma_done_;  // by chroma row, during tint()
};

}  // namespace morvane
