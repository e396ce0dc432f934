// What the tests, the fuzz targets and the benchmarks share, free of any test
// framework: the plug-in loaded through the real loader, pictures with guard
// pixels around and beyond them that show stray or missing stores, a model of
// the change-code table written apart from the plug-in, and the fill kernel's
// choice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fill.h"
#include "host/plugin/fill_choice.h"
#include "host.h"
#include "host/plugin/plugin_library.h"

namespace morvane::test {

// The built plug-in, loaded once per test program.
const PluginLibrary &plugin();
const FILTER &descriptor();

// A picture of height rows of pitch pixels, inside guard pixels before and
// after. Every pixel starts with a distinct pattern; `check` compares the
// whole buffer, guards included, with what a fill should have left.
class Picture {
 public:
  static constexpr int GUARD = 37;  // pixels before and after the picture

  Picture(int32_t width, int32_t height, int32_t pitch);
  FILTER_PROC_INFO &info() { return info_; }
  void reset();

  // Rows [row_begin, row_end) take cb and cr in columns [0, width); every
  // other byte keeps its starting value. Returns "" or the first fault.
  std::string check(int16_t cb, int16_t cr, int32_t row_begin, int32_t row_end) const;
  std::string check(int16_t cb, int16_t cr) const { return check(cb, cr, 0, info_.height); }
  std::string check_untouched() const { return check(0, 0, 0, 0); }
  // Rows whose cells differ from the starting pattern.
  std::vector<int32_t> touched_rows() const;
  const std::vector<YC_PIXEL> &buffer() const { return buffer_; }

 private:
  static YC_PIXEL pattern(size_t index);
  std::vector<YC_PIXEL> buffer_;
  FILTER_PROC_INFO info_{};
};

bool same_pixels(const std::vector<YC_PIXEL> &a, const std::vector<YC_PIXEL> &b);

// The change-code table: track codes unmark the presets, preset codes mark
// one and load its colour, everything else is left alone.
struct ChangeOutcome {
  std::array<int32_t, 3> track;
  std::array<int32_t, 7> check;
  bool refreshed;
};
ChangeOutcome model_change(int32_t code, const std::array<int32_t, 3> &track, const std::array<int32_t, 7> &check);

// A model of limited-range 8-bit video samples in the host scale, written as
// fixed-point formulas apart from the converter's tables: 4096/219 and
// 4096/224 in 16.16 fixed point, rounded to nearest.
inline int16_t video_luma_to_y(int32_t luma) {
  return static_cast<int16_t>(((luma - 16) * 1225700 + 32768) >> 16);
}
inline int16_t video_chroma_to_c(int32_t chroma) {
  return static_cast<int16_t>(((chroma - 128) * 1198373 + 32768) >> 16);
}

// Back, rounded half up, clamped to a byte.
inline uint8_t y_to_video_luma(int32_t y) {
  const int32_t v = 16 + ((y * 219 + 4096 / 2) >> 12);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
inline uint8_t c_to_video_chroma(int32_t c) {
  const int32_t v = 128 + ((c * 224 + 4096 / 2) >> 12);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

using morvane::describe;
using morvane::fill_choice_here;

}  // namespace morvane::test
