#include "host/filter/tint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "host/filter/filter_host.h"

namespace morvane {

namespace {

// own + (filled - own) * percent / 100, rounded half away from zero. In
// floats, so that the loop is vectorised (the integer division is not): the
// product is a whole number below 2^23, so a quotient that is a half is
// exact and any other lies at least 1/100 from one, far beyond the
// division's rounding.
inline int16_t mixed(int32_t own, int32_t filled, int32_t percent) {
  const float q = float((filled - own) * percent) / 100.0f;
  return int16_t(own + int32_t(q + std::copysign(0.5f, q)));
}

}  // namespace

void mix_chroma(YC_PIXEL *tinted, const YC_PIXEL *own, size_t count, int percent) {
  // The three components alike, in a flat run of samples a few hundred pixels at a time.
  constexpr size_t chunk = 256;
  int16_t t[3 * chunk], o[3 * chunk];
  for (size_t at = 0; at < count; at += chunk) {
    const size_t n = std::min(chunk, count - at);
    std::memcpy(t, tinted + at, n * sizeof(YC_PIXEL));
    std::memcpy(o, own + at, n * sizeof(YC_PIXEL));
    for (size_t k = 0; k < 3 * n; k++) t[k] = mixed(o[k], t[k], percent);
    std::memcpy(tinted + at, t, n * sizeof(YC_PIXEL));
  }
}

void tint_in_bands(FilterHost &host, YC_PIXEL *yc, int32_t width, int32_t height, const Rows &make_rows,
                   const Rows &take_rows, Timings *timings) {
  // Below full strength each band keeps its pixels' own colour as it is
  // made and mixes it back in before it is taken, on the band's thread.
  const int strength = host.strength();
  YC_PIXEL *own = strength < 100 ? host.unfilled_room(size_t(width) * size_t(std::max(height, 0))) : nullptr;
  const Rows make = !own ? make_rows : [&](int32_t begin, int32_t end) {
    make_rows(begin, end);
    std::copy(yc + size_t(begin) * width, yc + size_t(end) * width, own + size_t(begin) * width);
  };
  const Rows take = !own ? take_rows : [&](int32_t begin, int32_t end) {
    const size_t first = size_t(begin) * width;
    mix_chroma(yc + first, own + first, size_t(end - begin) * width, strength);
    take_rows(begin, end);
  };
  Bands &bands = host.bands();
  auto in_turn = [&] {
    {
      Timings::Scope scope(timings, Timings::to_yc);
      bands.for_rows(height, width, convert_seconds_per_pixel, make);
    }
    {
      Timings::Scope scope(timings, Timings::tint);
      host.tint(yc, width, height, width);
    }
    Timings::Scope scope(timings, Timings::from_yc);
    bands.for_rows(height, width, convert_seconds_per_pixel, take);
  };
  if (!host.multi_thread()) return in_turn();
  using clock = std::chrono::steady_clock;
  const auto ns = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  std::atomic<int64_t> make_ns{0}, take_ns{0};
  BandHook hook;
  hook.seconds_per_pixel = 2 * convert_seconds_per_pixel;
  hook.around = [&](int32_t first, int32_t last, const std::function<void()> &fill) {
    const auto t0 = timings ? clock::now() : clock::time_point{};
    make(first, last);
    const auto t1 = timings ? clock::now() : t0;
    fill();
    const auto t2 = timings ? clock::now() : t0;
    take(first, last);
    if (!timings) return;
    make_ns.fetch_add(ns(t1 - t0), std::memory_order_relaxed);
    take_ns.fetch_add(ns(clock::now() - t2), std::memory_order_relaxed);
  };
  const auto start = clock::now();
  if (!host.tint(yc, width, height, width, hook)) return in_turn();  // filled before the pixels were made: again, in turn
  if (!timings) return;
  // The bands' making and taking, shared out over the threads that ran them.
  const int64_t threads = bands.size();
  const auto make_share = std::chrono::nanoseconds(make_ns / threads), take_share = std::chrono::nanoseconds(take_ns / threads);
  timings->add(Timings::to_yc, make_share);
  timings->add(Timings::from_yc, take_share);
  timings->add(Timings::tint, clock::now() - start - make_share - take_share);
}

namespace {

bool same_samples(const TintSide &a, const TintSide &b) {
  if (!a.planes || !b.planes) return !a.planes && !b.planes && a.rgba.samples == b.rgba.samples;
  const VideoFormat &f = a.planes->format(), &g = b.planes->format();
  return a.view.y.data == b.view.y.data && a.view.u.data == b.view.u.data && a.view.v.data == b.view.v.data &&
         f.bits == g.bits && f.grey == g.grey && f.log2_chroma_w == g.log2_chroma_w && f.log2_chroma_h == g.log2_chroma_h;
}

}  // namespace

void tint_between(FilterHost &host, const TintSide &in, const TintSide &out, int32_t width, int32_t height, YC_PIXEL *yc,
                  Timings *timings) {
  if (host.strength() == 0 && same_samples(in, out)) return;
  host.set_matrix(in.planes ? in.planes->format().matrix : bt601);
  auto make = [&](int32_t begin, int32_t end) {
    if (in.planes)
      in.planes->to_yc(in.view, begin, end, yc);
    else
      rgba_to_yc(in.rgba, begin, end, yc);
  };
  if (!out.planes)
    return tint_in_bands(
        host, yc, width, height, make, [&](int32_t begin, int32_t end) { yc_to_rgba(yc, begin, end, out.rgba); }, timings);
  const VideoConverter &to = *out.planes;
  const int sh = to.format().log2_chroma_h;
  const int32_t chroma_rows = to.format().chroma_height();
  std::vector<uint8_t> chroma_done(size_t(chroma_rows), 0);
  // A band of rows takes the chroma rows whose luma rows all lie in it; a
  // chroma row that two bands share is taken once both are done.
  auto take = [&](int32_t begin, int32_t end) {
    const int32_t first = (begin + (1 << sh) - 1) >> sh, last = end == height ? chroma_rows : end >> sh;
    if (first >= last) return;
    to.from_yc(yc, first, last, out.view);
    std::fill(chroma_done.begin() + first, chroma_done.begin() + last, 1);
  };
  tint_in_bands(host, yc, width, height, make, take, timings);
  Timings::Scope scope(timings, Timings::from_yc);
  for (int32_t c = 0; c < chroma_rows; c++)
    if (!chroma_done[size_t(c)]) to.from_yc(yc, c, c + 1, out.view);
}

void tint_rgba(FilterHost &host, const RgbaRows &rgba, int32_t height, YC_PIXEL *yc, Timings *timings) {
  TintSide side;
  side.rgba = rgba;
  tint_between(host, side, side, rgba.width, height, yc, timings);
}

namespace {

// Rows of packed samples, `Sample` 4 a pixel, through the plug-in in strips.
template <typename Sample, typename ToYc, typename FromYc>
void tint_packed(FilterHost &host, const Sample *in, Sample *out, int32_t width, int32_t height,
                 std::vector<YC_PIXEL> &yc, ToYc to_yc, FromYc from_yc) {
  if (width <= 0 || height <= 0) return;
  host.set_matrix(bt601);
  const size_t fit = packed_yc_budget / (sizeof(YC_PIXEL) * size_t(width));
  const int32_t strip = int32_t(std::clamp<size_t>(fit, 1, size_t(height)));
  if (yc.size() < size_t(width) * strip) yc.resize(size_t(width) * strip);
  for (int32_t row = 0; row < height; row += strip) {
    const int32_t rows = std::min(strip, height - row);
    const Sample *from = in + size_t(row) * width * 4;
    Sample *to = out + size_t(row) * width * 4;
    tint_in_bands(
        host, yc.data(), width, rows, [&](int32_t b, int32_t e) { to_yc(from, width, b, e, yc.data()); },
        [&](int32_t b, int32_t e) { from_yc(yc.data(), width, b, e, from, to); }, nullptr);
  }
}

}  // namespace

void tint_rgba8(FilterHost &host, const uint8_t *in, uint8_t *out, int32_t width, int32_t height,
                std::vector<YC_PIXEL> &yc) {
  tint_packed(host, in, out, width, height, yc, rgba8_to_yc, yc_to_rgba8);
}

void tint_rgba_float(FilterHost &host, const float *in, float *out, int32_t width, int32_t height,
                     std::vector<YC_PIXEL> &yc) {
  tint_packed(host, in, out, width, height, yc, rgba_float_to_yc, yc_to_rgba_float);
}

StripTinter::StripTinter(FilterHost &host, int32_t width, int depth, const std::optional<VideoFormat> &in,
                         const std::optional<VideoFormat> &out, Timings *timings)
    : host_(host), width_(width), depth_(depth), in_(in), out_(out), timings_(timings) {}

const VideoConverter *StripTinter::converter(const std::optional<VideoFormat> &format, Converters &made, int32_t rows) {
  if (!format) return nullptr;
  std::unique_ptr<VideoConverter> &c = made[rows];
  if (!c) {
    VideoFormat f = *format;
    f.height = rows;
    c = std::make_unique<VideoConverter>(f);
  }
  return c.get();
}

void StripTinter::tint(int32_t rows, uint16_t *rgba, const FrameView &in, const FrameView &out, YC_PIXEL *yc) {
  const RgbaRows samples{rgba, width_, depth_};
  const TintSide from{converter(in_, from_, rows), in, samples}, to{converter(out_, to_, rows), out, samples};
  tint_between(host_, from, to, width_, rows, yc, timings_);
}

namespace {

// A frame's planes from luma row `row` on (a chroma row's first).
FrameView from_row(const FrameView &v, const VideoFormat &f, int32_t row) {
  FrameView at = v;
  at.y.data += row * v.y.stride;
  if (!f.grey) {
    at.u.data += (row >> f.log2_chroma_h) * v.u.stride;
    at.v.data += (row >> f.log2_chroma_h) * v.v.stride;
  }
  return at;
}

// As many rows as the budget holds, a whole number of chroma rows of both formats.
int32_t strip_rows_of(const VideoFormat &in, const VideoFormat &out) {
  const int32_t step = 1 << std::max(in.log2_chroma_h, out.log2_chroma_h);
  const size_t fit = FrameTinter::yc_budget / (sizeof(YC_PIXEL) * size_t(std::max(in.width, 1)));
  return std::min(in.height, std::max(step, int32_t(std::min<size_t>(fit, size_t(INT32_MAX))) / step * step));
}

}  // namespace

FrameTinter::FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out, Timings *timings)
    : in_(in), out_(out), strip_rows_(strip_rows_of(in, out)), strips_(host, in.width, in.bits, in, out, timings),
      yc_(size_t(in.width) * strip_rows_) {}

void FrameTinter::tint(const FrameView &in, const FrameView &out) {
  for (int32_t row = 0; row < in_.height; row += strip_rows_)
    strips_.tint(std::min(strip_rows_, in_.height - row), nullptr, from_row(in, in_, row), from_row(out, out_, row),
                 yc_.data());
}

}  // namespace morvane
