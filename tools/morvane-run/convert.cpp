#include "convert.h"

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

// Video samples in the host scale and back, as tables: one load per sample.
struct SampleTables {
  int16_t y[256], c[256];
  uint8_t chroma[65536];  // by the 16-bit pattern of c
  SampleTables() {
    for (int v = 0; v < 256; v++) {
      y[v] = video_luma_to_y(v);
      c[v] = video_chroma_to_c(v);
    }
    for (int32_t v = -32768; v < 32768; v++) chroma[static_cast<uint16_t>(v)] = c_to_video_chroma(v);
  }
};

const SampleTables &tables() {
  static const SampleTables t;
  return t;
}

inline void put(YC_PIXEL &p, int16_t y, uint32_t cbcr) {
  p.y = y;
  std::memcpy(&p.cb, &cbcr, 4);
}

inline uint32_t cbcr_of(const SampleTables &t, uint8_t u, uint8_t v) {
  return uint16_t(t.c[u]) | uint32_t(uint16_t(t.c[v])) << 16;
}

// Restrict pointers and plain arithmetic: the compiler makes vector code of it.
void luma_of(const YC_PIXEL *__restrict yc, uint8_t *__restrict out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = y_to_video_luma(yc[i].y);
}

// The mean of 4 or 2 values from their sum, rounded half away from zero.
inline int32_t mean4(int32_t s) { return (s + 2 + (s >> 31)) >> 2; }
inline int32_t mean2(int32_t s) { return (s + 1 + (s >> 31)) >> 1; }

}  // namespace

void frame_to_yc(const Y4mHeader &h, const Y4mFrame &f, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const SampleTables &t = tables();
  const int32_t cw = h.chroma_width();
  for (int32_t r = row_begin; r < row_end; r++) {
    const uint8_t *luma = f.y.data() + size_t(r) * h.width;
    const size_t crow = size_t(h.chroma_420 ? r >> 1 : r) * cw;
    const uint8_t *u = f.u.data() + crow, *v = f.v.data() + crow;
    YC_PIXEL *out = yc + size_t(r) * h.width;
    if (h.chroma_420) {
      int32_t c = 0;
      for (; c + 1 < h.width; c += 2) {
        const uint32_t cbcr = cbcr_of(t, u[c >> 1], v[c >> 1]);
        put(out[c], t.y[luma[c]], cbcr);
        put(out[c + 1], t.y[luma[c + 1]], cbcr);
      }
      if (c < h.width) put(out[c], t.y[luma[c]], cbcr_of(t, u[c >> 1], v[c >> 1]));
    } else {
      for (int32_t c = 0; c < h.width; c++) put(out[c], t.y[luma[c]], cbcr_of(t, u[c], v[c]));
    }
  }
}

void yc_to_frame_luma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Y4mFrame &f) {
  const size_t begin = size_t(row_begin) * h.width;
  luma_of(yc + begin, f.y.data() + begin, size_t(row_end - row_begin) * h.width);
}

void yc_to_frame_chroma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end, Y4mFrame &f) {
  const SampleTables &t = tables();
  const int32_t cw = h.chroma_width();
  auto chroma = [&t](int32_t c) { return t.chroma[uint16_t(c)]; };
  if (!h.chroma_420) {
    uint8_t *u = f.u.data(), *v = f.v.data();
    for (size_t i = size_t(crow_begin) * cw, end = size_t(crow_end) * cw; i < end; i++) {
      u[i] = chroma(yc[i].cb);
      v[i] = chroma(yc[i].cr);
    }
    return;
  }
  for (int32_t cr = crow_begin; cr < crow_end; cr++) {
    // the two luma rows of this chroma row; an odd last row stands alone
    const YC_PIXEL *top = yc + size_t(2 * cr) * h.width;
    const bool pair_of_rows = 2 * cr + 1 < h.height;
    const YC_PIXEL *bottom = pair_of_rows ? top + h.width : top;
    uint8_t *u = f.u.data() + size_t(cr) * cw, *v = f.v.data() + size_t(cr) * cw;
    const int32_t pairs = h.width / 2;
    for (int32_t cc = 0; cc < pairs; cc++) {
      const YC_PIXEL *a = top + 2 * cc, *b = bottom + 2 * cc;
      if (pair_of_rows) {
        u[cc] = chroma(mean4(a[0].cb + a[1].cb + b[0].cb + b[1].cb));
        v[cc] = chroma(mean4(a[0].cr + a[1].cr + b[0].cr + b[1].cr));
      } else {
        u[cc] = chroma(mean2(a[0].cb + a[1].cb));
        v[cc] = chroma(mean2(a[0].cr + a[1].cr));
      }
    }
    if (h.width % 2) {
      // an odd last column stands alone
      const YC_PIXEL &a = top[h.width - 1], &b = bottom[h.width - 1];
      u[pairs] = chroma(pair_of_rows ? mean2(a.cb + b.cb) : a.cb);
      v[pairs] = chroma(pair_of_rows ? mean2(a.cr + b.cr) : a.cr);
    }
  }
}

}  // namespace morvane
