/*
 * Loads the plug-in for the tests and supplies pictures that can tell exactly which pixels were
 * written. A picture's starting pixels are a function of their place in the buffer, so reset,
 * check and touched_rows recompute them and no second copy is kept. The change-code model works on
 * copies of the values passed in.
 */
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>


#ifndef MORVANE_PLUGIN_PATH
#error "MORVANE_PLUGIN_PATH names the built plug-in"
#endif

namespace morvane::test {

const PluginLibrary &plugin() {
  // Built on the first call and kept until the program ends, so the reference descriptor() gives
  // stays usable throughout.
  static const PluginLibrary library(MORVANE_PLUGIN_PATH);
  return library;
}

const FILTER &descriptor() { return *plugin().filter_table(); }

Picture::Picture(int32_t width, int32_t height, int32_t pitch) {
  // Negative sizes count as zero here, while info_ keeps them as given for the filter to meet. A
  // 5x3 picture of pitch 9 has 27 cells and, with 37 guards at each end, 101 pixels.
  const size_t cells = static_cast<size_t>(std::max(height, 0)) * static_cast<size_t>(std::max(pitch, 0));
  buffer_.resize(cells + 2 * GUARD);
  reset();
  info_.pixels = buffer_.data() + GUARD;
  info_.width = width;
  info_.height = height;
  info_.pitch = pitch;
}

YC_PIXEL Picture::pattern(size_t index) {
  const auto k = static_cast<uint32_t>(index);
  return {static_cast<int16_t>(0x1234 + 7 * k), static_cast<int16_t>(0xA5A5 ^ (k * 13)),
          static_cast<int16_t>(0x5A5A ^ (k * 29))};
}

void Picture::reset() {
  for (size_t i = 0; i < buffer_.size(); i++) buffer_[i] = pattern(i);
}

static bool same(const YC_PIXEL &a, const YC_PIXEL &b) {
  return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}

bool same_pixels(const std::vector<YC_PIXEL> &a, const std::vector<YC_PIXEL> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(YC_PIXEL)) == 0;
}

std::string Picture::check(int16_t cb, int16_t cr, int32_t row_begin, int32_t row_end) const {
  for (size_t i = 0; i < buffer_.size(); i++) {
    YC_PIXEL want = pattern(i);
    const auto cell = static_cast<int64_t>(i) - GUARD;
    bool stored = false;
    // Leading guards have negative cells. With width 5 and pitch 9, index 50 is cell 13, row 1,
    // column 4, and takes the tint; index 51 is column 5, padding that must keep its pattern.
    // Trailing guards fall at or past row height.
    if (cell >= 0 && info_.pitch > 0) {
      const int64_t row = cell / info_.pitch, col = cell % info_.pitch;
      stored = row >= row_begin && row < row_end && row < info_.height && col < info_.width;
    }
    if (stored) {
      want.cb = cb;
      want.cr = cr;
    }
    if (!same(buffer_[i], want)) {
      std::ostringstream out;
      out << "picture " << info_.width << "x" << info_.height << " pitch " << info_.pitch
          << ": pixel " << cell << " (" << (cell < 0 || cell >= int64_t(buffer_.size()) - 2 * GUARD ? "guard" : "cell")
          << ") is y=" << buffer_[i].y << " cb=" << buffer_[i].cb << " cr=" << buffer_[i].cr
          << ", want y=" << want.y << " cb=" << want.cb << " cr=" << want.cr;
      return out.str();
    }
  }
  return "";
}

std::vector<int32_t> Picture::touched_rows() const {
  std::vector<int32_t> rows;
  for (int32_t r = 0; r < info_.height; r++) {
    // Runs to pitch, not width, so a stray store in the padding also marks its row.
    for (int32_t c = 0; c < info_.pitch; c++) {
      const size_t i = GUARD + static_cast<size_t>(r) * info_.pitch + c;
      if (!same(buffer_[i], pattern(i))) {
        rows.push_back(r);
        break;
      }
    }
  }
  return rows;
}

ChangeOutcome model_change(int32_t code, const std::array<int32_t, 3> &track, const std::array<int32_t, 7> &check) {
  static const std::array<int32_t, 3> colours[6] = {{107, 74, 43}, {0, 0, 0},    {239, 69, 74},
                                                    {220, 20, 60}, {255, 215, 0}, {42, 92, 170}};
  ChangeOutcome out{track, check, false};
  const int64_t c = code;
  if (c >= 0x10000 && c <= 0x10002) {
    // Starts at 1: check[0] is no preset and keeps its value.
    for (int k = 1; k <= 6; k++) out.check[k] = 0;
    out.refreshed = true;
  } else if (c >= 0x20001 && c <= 0x20006) {
    // For example, 0x20003 gives k = 3, so only check[3] of the six is set and the track becomes
    // 239, 69, 74.
    const int k = static_cast<int>(c - 0x20000);
    for (int j = 1; j <= 6; j++) out.check[j] = 0;
    out.check[k] = 1;
    out.track = colours[k - 1];
    out.refreshed = true;
  }
  return out;
}

}  // namespace morvane::test
