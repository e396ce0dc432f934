// Pictures and video frames through the plug-in: converted to the host's YC
// pixels, tinted in place by func_proc, converted back. The conversions run
// inside the plug-in's bands where it fills on the host's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/colour/convert.h"
#include "host/colour/video_format.h"
#include "host/filter/filter_host.h"
#include "host.h"
#include "host/threads/timings.h"

namespace morvane {

// The host's strength after the plug-in's fill: each component of `count`
// pixels goes `percent` of the way from its own value (`own`: the pixels as
// they were made, before the fill) to the one the fill gave it,
// own + (filled - own) * percent / 100 rounded half away from zero. The fill
// keeps y, so y stays; 100 leaves the fill's colour, 0 the pixel's own.
void mix_chroma(YC_PIXEL *tinted, const YC_PIXEL *own, size_t count, int percent);

// A picture's YC pixels (pitch = width) through func_proc, made and taken
// band by band, the host's strength (FilterHost::strength) mixed in after the
// fill, band by band too: `make(begin, end)` writes rows [begin, end) just before the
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

// Where a picture's YC pixels come from or go to: RGBA rows, or planes
// that `planes` converts (for pictures of the rows at hand).
struct TintSide {
  const VideoConverter *planes = nullptr;
  FrameView view;   // of the planes
  RgbaRows rgba{};  // without planes
};

// `height` rows from `in` to `out` through the plug-in, `yc` their YC
// pixels' room; `in` and `out` may be the same samples. The tint's colour
// is converted by the matrix of `in`'s planes (BT.601 for RGBA). At
// strength 0, samples that are both sides are left as they are, untouched
// by the round trip through YC pixels (16-bit RGB has more steps than they).
void tint_between(FilterHost &host, const TintSide &in, const TintSide &out, int32_t width, int32_t height, YC_PIXEL *yc,
                  Timings *timings);

// The rows of an RGBA picture through the plug-in, `yc` its YC pixels' room.
void tint_rgba(FilterHost &host, const RgbaRows &rgba, int32_t height, YC_PIXEL *yc, Timings *timings);

// Packed RGBA pixels (rgba8_to_yc and rgba_float_to_yc in convert.h), `width`
// a row, from `in` to `out` through the plug-in, alpha copied; `in` may be
// `out`. A picture whose YC pixels would pass `packed_yc_budget` bytes goes
// through in strips of rows, each a picture of its own to func_proc. `yc` is
// the caller's room for them, grown as needed.
inline constexpr size_t packed_yc_budget = size_t{16} << 20;
void tint_rgba8(FilterHost &host, const uint8_t *in, uint8_t *out, int32_t width, int32_t height,
                std::vector<YC_PIXEL> &yc);
void tint_rgba_float(FilterHost &host, const float *in, float *out, int32_t width, int32_t height,
                     std::vector<YC_PIXEL> &yc);

// The strips of one picture through the plug-in, each side RGBA rows or
// YCbCr planes (a JPEG's, read and written as stored).
class StripTinter {
 public:
  // `in`, `out`: the planes' format, or nothing for RGBA rows of `depth` bits.
  StripTinter(FilterHost &host, int32_t width, int depth, const std::optional<VideoFormat> &in,
              const std::optional<VideoFormat> &out, Timings *timings);
  // `rows` rows from `in` to `out`: the views of the sides that are planes,
  // `rgba` (width * 4 samples a row) for those that are not.
  void tint(int32_t rows, uint16_t *rgba, const FrameView &in, const FrameView &out, YC_PIXEL *yc);

 private:
  // The converter of one side's planes for strips of `rows` rows (the last may be shorter).
  using Converters = std::map<int32_t, std::unique_ptr<VideoConverter>>;
  const VideoConverter *converter(const std::optional<VideoFormat> &format, Converters &made, int32_t rows);
  FilterHost &host_;
  int32_t width_;
  int depth_;
  std::optional<VideoFormat> in_, out_;
  Timings *timings_;
  Converters from_, to_;
};

// Frames of one format through the plug-in, its YC buffer kept between
// them. A frame whose YC pixels would pass `yc_budget` bytes goes through in
// strips of rows, each a picture of its own to func_proc, as pictures do:
// the buffer then stays that small whatever the frame, for one more wake of
// the pool a strip (1 to 64 MB measured: smaller strips wake the pool more
// than they save, a 4K frame's whole 50 MB passes through memory).
class FrameTinter {
 public:
  static constexpr size_t yc_budget = size_t{16} << 20;
  // `out` is `in` or, for grey, its 4:4:4 form (tinted_format).
  FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out, Timings *timings);
  // Reads `in`, writes `out`; they may be the same frame.
  void tint(const FrameView &in, const FrameView &out);
  const VideoFormat &input_format() const { return in_; }

 private:
  VideoFormat in_, out_;
  int32_t strip_rows_;
  StripTinter strips_;
  std::vector<YC_PIXEL> yc_;
};

}  // namespace morvane
