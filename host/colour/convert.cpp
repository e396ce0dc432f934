#include "host/colour/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "host/colour/color_model.h"

namespace morvane {

void rgba_to_yc(const RgbaRows &rgba, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const ColorModel model(rgba.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * rgba.width;
  const size_t end = static_cast<size_t>(row_end) * rgba.width;
  for (size_t i = begin; i < end; i++) {
    const uint16_t *s = &rgba.samples[4 * i];
    yc[i] = model.to_yc({s[0], s[1], s[2]});
  }
}

void yc_to_rgba(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, const RgbaRows &rgba) {
  const ColorModel model(rgba.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * rgba.width;
  const size_t end = static_cast<size_t>(row_end) * rgba.width;
  for (size_t i = begin; i < end; i++) {
    const Rgb c = model.to_rgb(yc[i]);
    uint16_t *s = &rgba.samples[4 * i];
    s[0] = static_cast<uint16_t>(c.r);
    s[1] = static_cast<uint16_t>(c.g);
    s[2] = static_cast<uint16_t>(c.b);
  }
}

void rgba8_to_yc(const uint8_t *rgba, int32_t width, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const ColorModel model(255);
  const size_t end = static_cast<size_t>(row_end) * width;
  for (size_t i = static_cast<size_t>(row_begin) * width; i < end; i++) {
    const uint8_t *s = &rgba[4 * i];
    yc[i] = model.to_yc({s[0], s[1], s[2]});
  }
}

void yc_to_rgba8(const YC_PIXEL *yc, int32_t width, int32_t row_begin, int32_t row_end, const uint8_t *alpha_from,
                 uint8_t *out) {
  const ColorModel model(255);
  const size_t end = static_cast<size_t>(row_end) * width;
  for (size_t i = static_cast<size_t>(row_begin) * width; i < end; i++) {
    const Rgb c = model.to_rgb(yc[i]);
    uint8_t *s = &out[4 * i];
    s[0] = static_cast<uint8_t>(c.r);
    s[1] = static_cast<uint8_t>(c.g);
    s[2] = static_cast<uint8_t>(c.b);
    s[3] = alpha_from[4 * i + 3];
  }
}

namespace {

// BT.601 in floats on the host's scale, unclipped but for the 16 bits of a YC pixel.
constexpr float KR = float(bt601.kr), KB = float(bt601.kb), KG = 1 - KR - KB;

int16_t to_scale(float v) {
  return static_cast<int16_t>(std::lrint(std::clamp(v * float(YC_ONE), -32768.0f, 32767.0f)));
}

}  // namespace

void rgba_float_to_yc(const float *rgba, int32_t width, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const size_t end = static_cast<size_t>(row_end) * width;
  for (size_t i = static_cast<size_t>(row_begin) * width; i < end; i++) {
    const float *s = &rgba[4 * i];
    const float y = KR * s[0] + KG * s[1] + KB * s[2];
    yc[i] = {to_scale(y), to_scale((s[2] - y) / (2 * (1 - KB))), to_scale((s[0] - y) / (2 * (1 - KR)))};
  }
}

void yc_to_rgba_float(const YC_PIXEL *yc, int32_t width, int32_t row_begin, int32_t row_end, const float *alpha_from,
                      float *out) {
  constexpr float unit = 1.0f / YC_ONE;
  const size_t end = static_cast<size_t>(row_end) * width;
  for (size_t i = static_cast<size_t>(row_begin) * width; i < end; i++) {
    const float y = yc[i].y * unit, cb = yc[i].cb * unit, cr = yc[i].cr * unit;
    const float r = y + 2 * (1 - KR) * cr, b = y + 2 * (1 - KB) * cb;
    float *s = &out[4 * i];
    s[0] = r;
    s[1] = (y - KR * r - KB * b) / KG;
    s[2] = b;
    s[3] = alpha_from[4 * i + 3];
  }
}

namespace {

// The sample scale of a format: black and white, or the chroma's centre and
// its half range, in samples.
using Scale = SampleScale;

Scale scale_of(const VideoFormat &f) {
  const double unit = double(1 << (f.bits - 8));
  if (f.full_range) {
    const double top = double((1 << f.bits) - 1);
    return {0, top, double(1 << (f.bits - 1)), top};
  }
  return {16 * unit, 219 * unit, 128 * unit, 224 * unit};
}

int16_t clamp16(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

template <typename T>
inline int32_t sample(const PlaneView &p, int32_t row, int32_t x) {
  return reinterpret_cast<const T *>(p.data + row * p.stride)[x * p.step] >> p.shift;
}

template <typename T>
inline void store(const PlaneView &p, int32_t row, int32_t x, int32_t v) {
  reinterpret_cast<T *>(p.data + row * p.stride)[x * p.step] = T(v << p.shift);
}

// The mean of n values from their sum, rounded half away from zero.
inline int32_t mean(int32_t sum, int32_t n) { return sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n); }

// A word above the depth's largest sample (a 10-bit stream's word of 2000,
// say) is taken as the largest: the tables end there.
template <typename T>
void to_yc_rows(const VideoFormat &f, const int16_t *y_of, const int16_t *c_of, const FrameView &in, int32_t begin,
                int32_t end, YC_PIXEL *yc) {
  const int sw = f.log2_chroma_w;
  const int32_t top = (1 << f.bits) - 1;
  for (int32_t r = begin; r < end; r++) {
    YC_PIXEL *out = yc + size_t(r) * f.width;
    const int32_t cr = r >> f.log2_chroma_h;
    for (int32_t x = 0; x < f.width; x++) {
      out[x].y = y_of[std::min(sample<T>(in.y, r, x), top)];
      if (f.grey) {
        out[x].cb = out[x].cr = 0;
      } else {
        out[x].cb = c_of[std::min(sample<T>(in.u, cr, x >> sw), top)];
        out[x].cr = c_of[std::min(sample<T>(in.v, cr, x >> sw), top)];
      }
    }
  }
}

template <typename T>
void luma_rows(const VideoFormat &f, const uint16_t *luma_of, const YC_PIXEL *yc, int32_t begin, int32_t end,
               const FrameView &out, int32_t x_begin = 0) {
  for (int32_t r = begin; r < end; r++) {
    const YC_PIXEL *in = yc + size_t(r) * f.width;
    for (int32_t x = x_begin; x < f.width; x++) store<T>(out.y, r, x, luma_of[uint16_t(in[x].y)]);
  }
}

// Blocks [cc_begin, cc_end) of chroma row `cr`: the mean of each block's cb and cr.
template <typename T>
void chroma_blocks(const VideoFormat &f, const uint16_t *chroma_of, const YC_PIXEL *yc, int32_t cr, int32_t cc_begin,
                   int32_t cc_end, const FrameView &out) {
  const int32_t bw = 1 << f.log2_chroma_w, bh = 1 << f.log2_chroma_h;
  const int32_t y0 = cr * bh, y1 = std::min(y0 + bh, f.height);
  for (int32_t cc = cc_begin; cc < cc_end; cc++) {
    const int32_t x0 = cc * bw, x1 = std::min(x0 + bw, f.width);
    int32_t cb_sum = 0, cr_sum = 0;
    for (int32_t y = y0; y < y1; y++) {
      const YC_PIXEL *row = yc + size_t(y) * f.width;
      for (int32_t x = x0; x < x1; x++) cb_sum += row[x].cb, cr_sum += row[x].cr;
    }
    const int32_t n = (y1 - y0) * (x1 - x0);
    store<T>(out.u, cr, cc, chroma_of[uint16_t(mean(cb_sum, n))]);
    store<T>(out.v, cr, cc, chroma_of[uint16_t(mean(cr_sum, n))]);
  }
}

// Planar 4:2:0, 4:2:2 and 4:4:4 of 8 bits or of 9 to 16 in 16-bit words,
// which most streams are: the same tables in loops without the general
// case's steps and shifts.
bool planar(const VideoFormat &f, const FrameView &v) {
  const auto plain = [](const PlaneView &p) { return p.step == 1 && p.shift == 0; };
  return !f.grey && f.log2_chroma_w <= 1 && f.log2_chroma_h <= 1 && plain(v.y) && plain(v.u) && plain(v.v);
}

// A pixel as one 8-byte store, its last two bytes landing on the next
// pixel's y, which is written after it: two stores fewer a pixel.
inline void put_wide(YC_PIXEL *at, int16_t y, uint32_t chroma) {
  const uint64_t v = uint64_t(uint16_t(y)) | uint64_t(chroma) << 16;
  std::memcpy(at, &v, 8);
}

// The kernel's loops for samples of type T (8 bits, or 9 to 16 in words).
template <typename T>
struct PairLoops;
template <>
struct PairLoops<uint8_t> {
  static auto to(const ConvertKernel &k) { return k.to_yc_pairs; }
  static auto from(const ConvertKernel &k) { return k.from_yc_pairs; }
};
template <>
struct PairLoops<uint16_t> {
  static auto to(const ConvertKernel &k) { return k.to_yc_pairs16; }
  static auto from(const ConvertKernel &k) { return k.from_yc_pairs16; }
};

// `top`: the largest sample value; a 16-bit word above it (not a sample of
// the stream's depth) is taken as the largest, as the kernels take it.
template <typename T>
void to_yc_planar(const VideoFormat &f, const int16_t *y_of, const int16_t *c_of, const std::optional<ToYc> &simd,
                  const ConvertKernel &kernel, const FrameView &in, int32_t begin, int32_t end, YC_PIXEL *yc) {
  const int sw = f.log2_chroma_w;
  const uint32_t top = (1u << f.bits) - 1;
  const auto pairs = PairLoops<T>::to(kernel);
  for (int32_t r = begin; r < end; r++) {
    const T *y = reinterpret_cast<const T *>(in.y.data + r * in.y.stride);
    const T *u = reinterpret_cast<const T *>(in.u.data + (r >> f.log2_chroma_h) * in.u.stride);
    const T *v = reinterpret_cast<const T *>(in.v.data + (r >> f.log2_chroma_h) * in.v.stride);
    YC_PIXEL *out = yc + size_t(r) * f.width;
    const auto luma = [&](int32_t x) { return y_of[std::min<uint32_t>(y[x], top)]; };
    auto chroma = [&](int32_t c) {
      return uint32_t(uint16_t(c_of[std::min<uint32_t>(u[c], top)])) |
             uint32_t(uint16_t(c_of[std::min<uint32_t>(v[c], top)])) << 16;
    };
    // the row's last pixel on its own: the next one may be another thread's
    const int32_t last = f.width - 1;
    int32_t x = 0;
    if (sw && simd && pairs) {
      pairs(y, u, v, last, *simd, out);
      x = last & ~7;
    }
    if (sw) {
      for (; x + 1 < last; x += 2) {  // a pair shares its chroma
        const uint32_t c = chroma(x >> 1);
        put_wide(out + x, luma(x), c);
        put_wide(out + x + 1, luma(x + 1), c);
      }
    }
    for (; x < last; x++) put_wide(out + x, luma(x), chroma(x >> sw));
    const uint32_t c = chroma(last >> sw);
    out[last] = {luma(last), int16_t(c & 0xFFFF), int16_t(c >> 16)};
  }
}

// Luma and chroma together, each YC pixel read once: whole 2x2, 2x1 or 1x1
// blocks of a chroma row here. Returns false for a last row of blocks that
// the picture's odd height cuts short, which is left to the general loops,
// as are the blocks an odd width cuts short (from `whole_w` on).
template <typename T>
bool from_yc_planar(const VideoFormat &f, const uint16_t *luma_of, const uint16_t *chroma_of,
                    const std::optional<FromYc> &simd, const ConvertKernel &kernel, const YC_PIXEL *yc, int32_t cr,
                    const FrameView &out) {
  const int sw = f.log2_chroma_w, sh = f.log2_chroma_h;
  const int32_t r0 = cr << sh;
  if (r0 + sh >= f.height) return false;
  const YC_PIXEL *row0 = yc + size_t(r0) * f.width, *row1 = row0 + size_t(sh) * f.width;
  T *y0 = reinterpret_cast<T *>(out.y.data + r0 * out.y.stride), *y1 = reinterpret_cast<T *>(out.y.data + (r0 + sh) * out.y.stride);
  T *u = reinterpret_cast<T *>(out.u.data + cr * out.u.stride), *v = reinterpret_cast<T *>(out.v.data + cr * out.v.stride);
  const int n = (1 << sw) << sh;
  const int32_t whole_w = f.width >> sw;
  const auto pairs = PairLoops<T>::from(kernel);
  int32_t cc = 0;
  if (sw && simd && pairs) {
    pairs(row0, sh ? row1 : nullptr, f.width, *simd, y0, y1, u, v);
    cc = (f.width & ~7) >> 1;
  }
  for (; cc < whole_w; cc++) {
    const int32_t x = cc << sw;
    y0[x] = T(luma_of[uint16_t(row0[x].y)]);
    int32_t b = row0[x].cb, c = row0[x].cr;
    if (sw) {
      y0[x + 1] = T(luma_of[uint16_t(row0[x + 1].y)]);
      b += row0[x + 1].cb, c += row0[x + 1].cr;
    }
    if (sh) {
      y1[x] = T(luma_of[uint16_t(row1[x].y)]);
      b += row1[x].cb, c += row1[x].cr;
      if (sw) {
        y1[x + 1] = T(luma_of[uint16_t(row1[x + 1].y)]);
        b += row1[x + 1].cb, c += row1[x + 1].cr;
      }
    }
    u[cc] = T(chroma_of[uint16_t(mean(b, n))]);
    v[cc] = T(chroma_of[uint16_t(mean(c, n))]);
  }
  return true;
}

// (v * a + b) >> 16 for every sample v of the table as the table has it:
// the ideal constants, or near them where the table's rounding needs it.
std::optional<std::pair<int32_t, int32_t>> affine_for(double low, double span, const std::vector<int16_t> &table) {
  const double scale = YC_ONE / span * 65536;
  const int64_t a0 = std::llround(scale), b0 = std::llround((0.5 - low * YC_ONE / span) * 65536);
  const auto exact = [&](int64_t a, int64_t b) {
    for (size_t v = 0; v < table.size(); v++)
      if (((int64_t(v) * a + b) >> 16) != table[v]) return false;
    return true;
  };
  for (int64_t da : {0, 1, -1, 2, -2})
    for (int64_t db = 0; db <= 512; db = db > 0 ? -db : 1 - db)
      if (exact(a0 + da, b0 + db)) return std::pair{int32_t(a0 + da), int32_t(b0 + db)};
  return std::nullopt;
}

// low + ((v * span + 2048) >> 12), clamped to the samples, for every value of the host's scale.
bool agrees(int32_t low, int32_t span, int32_t top, const std::vector<uint16_t> &table) {
  for (int32_t v = -32768; v < 32768; v++)
    if (std::clamp(low + ((v * span + 2048) >> 12), 0, top) != table[uint16_t(v)]) return false;
  return true;
}

}  // namespace

SampleScale sample_scale(const VideoFormat &format) { return scale_of(format); }

VideoConverter::VideoConverter(const VideoFormat &format, const ConvertKernel &kernel) : f_(format), kernel_(&kernel) {
  const Scale s = scale_of(f_);
  const int32_t top = (1 << f_.bits) - 1;
  y_of_.resize(size_t(top) + 1);
  c_of_.resize(size_t(top) + 1);
  for (int32_t v = 0; v <= top; v++) {
    y_of_[v] = clamp16((v - s.luma_low) * YC_ONE / s.luma_span);
    c_of_[v] = clamp16((v - s.chroma_mid) * YC_ONE / s.chroma_span);
  }
  // Back to samples rounded half up, clamped to the depth.
  luma_of_.resize(65536);
  chroma_of_.resize(65536);
  for (int32_t v = -32768; v < 32768; v++) {
    const double l = s.luma_low + std::floor(v * s.luma_span / YC_ONE + 0.5);
    const double c = s.chroma_mid + std::floor(v * s.chroma_span / YC_ONE + 0.5);
    luma_of_[uint16_t(v)] = uint16_t(std::clamp(l, 0.0, double(top)));
    chroma_of_[uint16_t(v)] = uint16_t(std::clamp(c, 0.0, double(top)));
  }
  // The kernels' loops take 8 bits, and 9 to 12 (whose products fit in their lanes).
  const bool loops = f_.bits == 8 ? kernel_->to_yc_pairs != nullptr : f_.bits <= 12 && kernel_->to_yc_pairs16 != nullptr;
  if (loops && kernel_->offered()) {
    const std::optional<std::pair<int32_t, int32_t>> luma = affine_for(s.luma_low, s.luma_span, y_of_),
                                                     chroma = affine_for(s.chroma_mid, s.chroma_span, c_of_);
    if (luma && chroma) simd_to_ = ToYc{luma->first, luma->second, chroma->first, chroma->second, top};
    const FromYc from{int32_t(s.luma_low), int32_t(s.luma_span), int32_t(s.chroma_mid), int32_t(s.chroma_span), top};
    if (agrees(from.luma_low, from.luma_span, top, luma_of_) && agrees(from.chroma_mid, from.chroma_span, top, chroma_of_))
      simd_from_ = from;
  }
}

void VideoConverter::to_yc(const FrameView &in, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) const {
  const bool one_byte = f_.bytes_per_sample() == 1;
  if (planar(f_, in) && one_byte)
    to_yc_planar<uint8_t>(f_, y_of_.data(), c_of_.data(), simd_to_, *kernel_, in, row_begin, row_end, yc);
  else if (planar(f_, in))
    to_yc_planar<uint16_t>(f_, y_of_.data(), c_of_.data(), simd_to_, *kernel_, in, row_begin, row_end, yc);
  else if (one_byte)
    to_yc_rows<uint8_t>(f_, y_of_.data(), c_of_.data(), in, row_begin, row_end, yc);
  else
    to_yc_rows<uint16_t>(f_, y_of_.data(), c_of_.data(), in, row_begin, row_end, yc);
}

void VideoConverter::from_yc(const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end, const FrameView &out) const {
  const int sh = f_.log2_chroma_h;
  const int32_t cw = f_.chroma_width(), whole_w = f_.width >> f_.log2_chroma_w;
  const bool one_byte = f_.bytes_per_sample() == 1, planes = planar(f_, out);
  for (int32_t cr = crow_begin; cr < crow_end; cr++) {
    if (planes && one_byte && from_yc_planar<uint8_t>(f_, luma_of_.data(), chroma_of_.data(), simd_from_, *kernel_, yc, cr, out)) {
      if (whole_w < cw) {  // an odd width's last column
        luma_rows<uint8_t>(f_, luma_of_.data(), yc, cr << sh, std::min(f_.height, (cr + 1) << sh), out, f_.width - 1);
        chroma_blocks<uint8_t>(f_, chroma_of_.data(), yc, cr, whole_w, cw, out);
      }
      continue;
    }
    if (planes && !one_byte && from_yc_planar<uint16_t>(f_, luma_of_.data(), chroma_of_.data(), simd_from_, *kernel_, yc, cr, out)) {
      if (whole_w < cw) {
        luma_rows<uint16_t>(f_, luma_of_.data(), yc, cr << sh, std::min(f_.height, (cr + 1) << sh), out, f_.width - 1);
        chroma_blocks<uint16_t>(f_, chroma_of_.data(), yc, cr, whole_w, cw, out);
      }
      continue;
    }
    const int32_t r0 = cr << sh, r1 = std::min(f_.height, (cr + 1) << sh);
    if (one_byte)
      luma_rows<uint8_t>(f_, luma_of_.data(), yc, r0, r1, out);
    else
      luma_rows<uint16_t>(f_, luma_of_.data(), yc, r0, r1, out);
    if (f_.grey) continue;
    if (one_byte)
      chroma_blocks<uint8_t>(f_, chroma_of_.data(), yc, cr, 0, cw, out);
    else
      chroma_blocks<uint16_t>(f_, chroma_of_.data(), yc, cr, 0, cw, out);
  }
}

namespace {

constexpr int timing_rounds = 8;

// One round: a 1024x16 8-bit 4:2:0 frame to YC pixels and back.
double time_one_round(const VideoConverter &c, const FrameView &view, std::vector<YC_PIXEL> &yc) {
  const VideoFormat &f = c.format();
  const auto start = std::chrono::steady_clock::now();
  c.to_yc(view, 0, f.height, yc.data());
  c.from_yc(yc.data(), 0, f.chroma_height(), view);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ConvertChoice time_convert_kernels(std::span<const ConvertKernel> table) {
  VideoFormat f;
  f.width = 1024;
  f.height = 16;
  std::vector<uint8_t> y(size_t(f.width) * f.height), u(size_t(f.chroma_width()) * f.chroma_height()), v(u.size());
  for (size_t i = 0; i < y.size(); i++) y[i] = uint8_t(16 + i * 37 % 220);
  for (size_t i = 0; i < u.size(); i++) u[i] = uint8_t(16 + i * 53 % 224), v[i] = uint8_t(240 - i * 29 % 224);
  FrameView view;
  view.y = {y.data(), f.width, 1, 0};
  view.u = {u.data(), f.chroma_width(), 1, 0};
  view.v = {v.data(), f.chroma_width(), 1, 0};
  std::vector<YC_PIXEL> yc(y.size());
  std::vector<VideoConverter> converters;
  ConvertChoice choice{nullptr, false, std::vector<double>(table.size(), 0)};
  const auto offered = std::count_if(table.begin(), table.end(), [](const ConvertKernel &k) { return k.offered(); });
  if (offered < 2) {  // nothing to choose between: the one there is, untimed
    for (const ConvertKernel &k : table)
      if (k.offered()) choice.kernel = &k;
    return choice;
  }
  for (const ConvertKernel &k : table) converters.emplace_back(f, k);
  // The kernels in turn, round after round, so that all of them see the machine alike.
  for (int round = 0; round <= timing_rounds; round++)
    for (size_t i = 0; i < table.size(); i++) {
      if (!table[i].offered()) continue;
      const double t = time_one_round(converters[i], view, yc);
      if (round > 0 && (choice.seconds[i] == 0 || t < choice.seconds[i])) choice.seconds[i] = std::max(t, 1e-12);
    }
  const int chosen = fastest_convert_kernel(choice.seconds);
  if (chosen >= 0) choice.kernel = &table[size_t(chosen)];
  return choice;
}

int fastest_convert_kernel(const std::vector<double> &seconds) {
  int fastest = -1;
  for (size_t i = 0; i < seconds.size(); i++)
    if (seconds[i] > 0 && (fastest < 0 || seconds[i] < seconds[size_t(fastest)])) fastest = int(i);
  if (fastest < 0) return -1;
  int chosen = fastest;
  for (size_t i = size_t(fastest) + 1; i < seconds.size(); i++)  // the simpler ones come later
    if (seconds[i] > 0 && seconds[i] <= seconds[size_t(fastest)] * (1 + 1.0 / 32)) chosen = int(i);
  return chosen;
}

ConvertChoice convert_choice() {
  if (const char *wanted = std::getenv("MORVANE_KERNEL"))
    for (const ConvertKernel &k : convert_kernels())
      if (std::strcmp(k.name, wanted) == 0 && k.offered()) return {&k, true, {}};
  // A property of the processor, timed once for the whole process; the
  // static's initialisation is safe from threads that get here at once.
  static const ConvertChoice timed = [] {
    ConvertChoice c = time_convert_kernels(convert_kernels());
    if (!c.kernel) c.kernel = &plain_convert_kernel();
    return c;
  }();
  return timed;
}

std::string describe(const ConvertChoice &choice) {
  const std::string chosen = choice.kernel->name;
  if (choice.by_name) return chosen + " (named by MORVANE_KERNEL)";
  std::string timed;
  const std::span<const ConvertKernel> table = convert_kernels();
  for (size_t i = 0; i < choice.seconds.size() && i < table.size(); i++)
    if (choice.seconds[i] > 0)
      timed += (timed.empty() ? "" : ", ") + std::string(table[i].name) + " " +
               std::to_string(std::lround(choice.seconds[i] * 1e6)) + " us";
  if (timed.empty()) return chosen + " (the only kernel offered)";
  return chosen + " (timed, the best of " + std::to_string(timing_rounds) + " rounds: " + timed + ")";
}

}  // namespace morvane
