/*
 * Converts bands of rows between stored samples and YC pixels. RGBA pictures go through ColorModel
 * pixel by pixel, while video goes through four lookup tables that the VideoConverter constructor
 * fills from the format's depth and range. The row templates then only index those tables,
 * instantiated for one or two bytes a sample. After construction the tables are only read, so
 * bands that do not overlap can run at once on one converter.
 */
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "color.h"

namespace morvane {

void image_to_yc(const Image &image, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const ColorModel model(image.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * image.width;
  const size_t end = static_cast<size_t>(row_end) * image.width;
  for (size_t i = begin; i < end; i++) {
    const uint16_t *s = &image.rgba[4 * i];
    yc[i] = model.to_yc({s[0], s[1], s[2]});
  }
}

// The image's size, depth and sample storage must be set beforehand: they choose the model and the
// offsets. Alpha is left as it was.
void yc_to_image(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Image &image) {
  const ColorModel model(image.depth == 16 ? 65535 : 255);
  const size_t begin = static_cast<size_t>(row_begin) * image.width;
  const size_t end = static_cast<size_t>(row_end) * image.width;
  for (size_t i = begin; i < end; i++) {
    const Rgb c = model.to_rgb(yc[i]);
    uint16_t *s = &image.rgba[4 * i];
    s[0] = static_cast<uint16_t>(c.r);
    s[1] = static_cast<uint16_t>(c.g);
    s[2] = static_cast<uint16_t>(c.b);
  }
}

namespace {

// The sample scale of a format: black and white, or the chroma's centre and
// its half range, in samples.
struct Scale {
  double luma_low, luma_span, chroma_mid, chroma_span;
};

Scale scale_of(const VideoFormat &f) {
  // The 8-bit levels scale with the depth: at 10 bits the unit is 4, so luma runs from 64 over a
  // span of 876 and chroma centres on 512.
  const double unit = double(1 << (f.bits - 8));
  if (f.full_range) {
    const double top = double((1 << f.bits) - 1);
    return {0, top, double(1 << (f.bits - 1)), top};
  }
  return {16 * unit, 219 * unit, 128 * unit, 224 * unit};
}

// Rounds before clamping, so a value just past either end becomes the limit instead of wrapping in
// the cast.
int16_t clamp16(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

template <typename T>
inline int32_t sample(const PlaneView &p, int32_t row, int32_t x) {
  // The stride counts bytes and the step counts samples of T, hence the cast after the row is
  // found. The shift brings down samples kept in the high bits: with a shift of 6, a stored 32768
  // reads as 512.
  return reinterpret_cast<const T *>(p.data + row * p.stride)[x * p.step] >> p.shift;
}

template <typename T>
inline void store(const PlaneView &p, int32_t row, int32_t x, int32_t v) {
  reinterpret_cast<T *>(p.data + row * p.stride)[x * p.step] = T(v << p.shift);
}

// The mean of n values from their sum, rounded half away from zero.
inline int32_t mean(int32_t sum, int32_t n) { return sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n); }

template <typename T>
void to_yc_rows(const VideoFormat &f, const int16_t *y_of, const int16_t *c_of, const FrameView &in, int32_t begin,
                int32_t end, YC_PIXEL *yc) {
  const int sw = f.log2_chroma_w;
  for (int32_t r = begin; r < end; r++) {
    YC_PIXEL *out = yc + size_t(r) * f.width;
    const int32_t cr = r >> f.log2_chroma_h;
    for (int32_t x = 0; x < f.width; x++) {
      out[x].y = y_of[sample<T>(in.y, r, x)];
      if (f.grey) {
        out[x].cb = out[x].cr = 0;
      } else {
        // Each pixel takes its block's chroma sample unblended. In 4:2:0 the pixels at columns 2-3
        // of rows 2-3 all read sample (1, 1), so the mean in chroma_rows gets equal values and
        // returns that value.
        out[x].cb = c_of[sample<T>(in.u, cr, x >> sw)];
        out[x].cr = c_of[sample<T>(in.v, cr, x >> sw)];
      }
    }
  }
}

template <typename T>
void luma_rows(const VideoFormat &f, const uint16_t *luma_of, const YC_PIXEL *yc, int32_t begin, int32_t end,
               const FrameView &out) {
  for (int32_t r = begin; r < end; r++) {
    const YC_PIXEL *in = yc + size_t(r) * f.width;
    // The cast turns a negative y into an index in the table's upper half: -1 reads entry 65535,
    // where the constructor put it.
    for (int32_t x = 0; x < f.width; x++) store<T>(out.y, r, x, luma_of[uint16_t(in[x].y)]);
  }
}

template <typename T>
void chroma_rows(const VideoFormat &f, const uint16_t *chroma_of, const YC_PIXEL *yc, int32_t begin, int32_t end,
                 const FrameView &out) {
  const int32_t bw = 1 << f.log2_chroma_w, bh = 1 << f.log2_chroma_h, cw = f.chroma_width();
  for (int32_t cr = begin; cr < end; cr++) {
    // Blocks are cut off at the bottom and right edges, and n below counts only the pixels
    // present. With a width of 5 and blocks 2 wide, the last block covers column 4 alone.
    const int32_t y0 = cr * bh, y1 = std::min(y0 + bh, f.height);
    for (int32_t cc = 0; cc < cw; cc++) {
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
}

}  // namespace

std::string VideoFormat::describe() const {
  std::string s = grey ? "grey"
                  : log2_chroma_w == 1 && log2_chroma_h == 1 ? "4:2:0"
                  : log2_chroma_w == 1 && log2_chroma_h == 0 ? "4:2:2"
                  : log2_chroma_w == 0 && log2_chroma_h == 0 ? "4:4:4"
                  : log2_chroma_w == 2 && log2_chroma_h == 0 ? "4:1:1"
                                                             : "subsampled";
  return s + " " + std::to_string(bits) + "-bit " + (full_range ? "full range" : "limited range");
}

VideoConverter::VideoConverter(const VideoFormat &format) : f_(format) {
  const Scale s = scale_of(f_);
  const int32_t top = (1 << f_.bits) - 1;
  y_of_.resize(size_t(top) + 1);
  c_of_.resize(size_t(top) + 1);
  for (int32_t v = 0; v <= top; v++) {
    // In 8-bit limited range 16 becomes 0 and 235 becomes YC_ONE. Samples outside that range are
    // not clipped to it: 15 gives a small negative y.
    y_of_[v] = clamp16((v - s.luma_low) * YC_ONE / s.luma_span);
    c_of_[v] = clamp16((v - s.chroma_mid) * YC_ONE / s.chroma_span);
  }
  // Back to samples rounded half up, clamped to the depth.
  luma_of_.resize(65536);
  chroma_of_.resize(65536);
  for (int32_t v = -32768; v < 32768; v++) {
    const double l = s.luma_low + std::floor(v * s.luma_span / YC_ONE + 0.5);
    const double c = s.chroma_mid + std::floor(v * s.chroma_span / YC_ONE + 0.5);
    // The clamp is to the depth, not to the limited range, so samples below black or above white
    // survive the round trip.
    luma_of_[uint16_t(v)] = uint16_t(std::clamp(l, 0.0, double(top)));
    // In 8-bit full range a chroma of half YC_ONE gives 128 + 128 = 256, which the clamp brings to
    // 255.
    chroma_of_[uint16_t(v)] = uint16_t(std::clamp(c, 0.0, double(top)));
  }
}

void VideoConverter::to_yc(const FrameView &in, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) const {
  if (f_.bytes_per_sample() == 1)
    to_yc_rows<uint8_t>(f_, y_of_.data(), c_of_.data(), in, row_begin, row_end, yc);
  else
    to_yc_rows<uint16_t>(f_, y_of_.data(), c_of_.data(), in, row_begin, row_end, yc);
}

void VideoConverter::luma_from_yc(const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, const FrameView &out) const {
  if (f_.bytes_per_sample() == 1)
    luma_rows<uint8_t>(f_, luma_of_.data(), yc, row_begin, row_end, out);
  else
    luma_rows<uint16_t>(f_, luma_of_.data(), yc, row_begin, row_end, out);
}

// The bounds count chroma rows, not picture rows: in 4:2:0, rows 0 to 10 average picture rows 0 to
// 20.
void VideoConverter::chroma_from_yc(const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end,
                                    const FrameView &out) const {
  if (f_.grey) return;
  if (f_.bytes_per_sample() == 1)
    chroma_rows<uint8_t>(f_, chroma_of_.data(), yc, crow_begin, crow_end, out);
  else
    chroma_rows<uint16_t>(f_, chroma_of_.data(), yc, crow_begin, crow_end, out);
}

}  // namespace morvane
