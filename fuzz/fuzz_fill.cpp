// libFuzzer: the plug-in under a host whose geometry, settings, change codes
// and thread count come from the input. Properties: no sanitizer report,
// nothing stored outside the picture's cells, the banded picture equal to the
// single-threaded one, the change codes as the table says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "standin_host.h"
#include "support.h"

namespace {

using namespace morvane;
using morvane::test::descriptor;
using morvane::test::same_pixels;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | (at_ < size_ ? data_[at_++] : 0);
    return v;
  }

 private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
};

void fail(const char *what) {
  std::fprintf(stderr, "fuzz_fill: %s\n", what);
  std::abort();
}

struct Run {
  std::vector<YC_PIXEL> buffer;
  int32_t track[3];
  int32_t check[7];
};

constexpr int32_t guard = 16;

// The buffer after one func_proc of a fresh host with these settings.
std::vector<YC_PIXEL> tint(int32_t width, int32_t height, int32_t pitch, const int32_t track[3], int32_t check0,
                           ThreadService service, int threads) {
  const size_t cells = size_t(height > 0 ? height : 0) * size_t(pitch);
  std::vector<YC_PIXEL> buffer(cells + 2 * guard);
  for (size_t i = 0; i < buffer.size(); i++)
    buffer[i] = {int16_t(i * 7), int16_t(0x5A5A ^ i), int16_t(0xA5A5 ^ (i * 3))};
  StandinHost host(descriptor(), service, threads);
  for (int i = 0; i < 3; i++) host.track[i] = track[i];
  host.check[0] = check0;
  FILTER_PROC_INFO info{};
  info.pixels = buffer.data() + guard;
  info.width = width;
  info.height = height;
  info.pitch = pitch;
  if (host.proc(info) != 1) fail("func_proc did not return 1");
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  // Geometry, capped: at most 97 x 67 cells with up to 15 pixels of slack.
  const int32_t width = static_cast<int32_t>(in.take(1) % 98) - (in.take(1) % 8 == 0 ? 3 : 0);
  const int32_t height = static_cast<int32_t>(in.take(1) % 68) - (in.take(1) % 8 == 0 ? 2 : 0);
  const int32_t pitch = std::max(width, 0) + static_cast<int32_t>(in.take(1) % 16);
  int32_t track[3];
  for (auto &t : track) t = static_cast<int32_t>(in.take(4));
  const int threads = 1 + static_cast<int>(in.take(1) % 12);

  const auto single = tint(width, height, pitch, track, 0, ThreadService::absent, 1);
  // cells outside the picture and every y keep their bytes; cells take one cb, cr
  bool first = true;
  YC_PIXEL seen{};
  for (size_t i = 0; i < single.size(); i++) {
    const YC_PIXEL start = {int16_t(i * 7), int16_t(0x5A5A ^ i), int16_t(0xA5A5 ^ (i * 3))};
    const int64_t cell = int64_t(i) - guard;
    const bool inside = cell >= 0 && pitch > 0 && cell / pitch < height && cell % pitch < width;
    if (single[i].y != start.y) fail("a y changed");
    if (!inside && (single[i].cb != start.cb || single[i].cr != start.cr)) fail("a store outside the cells");
    if (inside) {
      if (first) seen = single[i], first = false;
      if (single[i].cb != seen.cb || single[i].cr != seen.cr) fail("cells with different colours");
    }
  }
  if (!same_pixels(tint(width, height, pitch, track, 1, ThreadService::reversed, threads), single))
    fail("workers in reverse order differ from the single-threaded fill");
  if (threads <= 4 && !same_pixels(tint(width, height, pitch, track, 1, ThreadService::pool, threads), single))
    fail("workers at once differ from the single-threaded fill");

  // Change codes on arrays with the input's contents.
  StandinHost host(descriptor());
  for (int i = 0; i < 7; i++) host.check[i] = static_cast<int32_t>(in.take(4));
  for (int round = 0; round < 4; round++) {
    const int32_t code = static_cast<int32_t>(in.take(4));
    const auto before_track = host.track;
    const auto before_check = host.check;
    host.calls.clear();
    if (host.update(code) != 1) fail("func_update did not return 1");
    const auto want = morvane::test::model_change(code, before_track, before_check);
    if (host.track != want.track || host.check != want.check) fail("the settings differ from the change-code table");
    if (host.calls.size() != (want.refreshed ? 1u : 0u)) fail("refresh_window not called as the table says");
  }
  return 0;
}
