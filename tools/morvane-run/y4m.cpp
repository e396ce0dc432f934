#include "y4m.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "color.h"
#include "image.h"

namespace morvane {
namespace {

int32_t parse_size(const std::string &token, char tag) {
  if (token.size() < 2) throw std::runtime_error(std::string("YUV4MPEG2 header: empty ") + tag);
  int64_t v = 0;
  for (size_t i = 1; i < token.size(); i++) {
    if (token[i] < '0' || token[i] > '9' || v > INT32_MAX)
      throw std::runtime_error("YUV4MPEG2 header: bad " + token);
    v = v * 10 + (token[i] - '0');
  }
  if (v <= 0 || v > INT32_MAX) throw std::runtime_error("YUV4MPEG2 header: bad " + token);
  return static_cast<int32_t>(v);
}

// A plane of `size` bytes. A buffer that is not that size yet grows as the
// bytes arrive, so that a short stream never makes it larger than twice
// what it really holds.
bool read_plane(FILE *in, std::vector<uint8_t> &plane, size_t size) {
  if (plane.size() == size) return std::fread(plane.data(), 1, size, in) == size;
  plane.clear();
  while (plane.size() < size) {
    const size_t at = plane.size(), n = std::min(size - at, std::max<size_t>(at, size_t{1} << 20));
    plane.resize(at + n);
    if (std::fread(plane.data() + at, 1, n, in) != n) return false;
  }
  return true;
}

}  // namespace

bool Y4mReader::read_line(std::string &line, size_t limit) {
  line.clear();
  for (int c; (c = std::fgetc(in_)) != EOF;) {
    if (c == '\n') return true;
    if (line.size() >= limit) throw std::runtime_error("YUV4MPEG2: line too long");
    line.push_back(static_cast<char>(c));
  }
  return false;
}

Y4mReader::Y4mReader(FILE *in) : in_(in) {
  std::string line;
  const bool complete = read_line(line, 4096);
  if (line.rfind("YUV4MPEG2", 0) != 0 || (line.size() > 9 && line[9] != ' '))
    throw std::runtime_error("not a YUV4MPEG2 stream");
  if (!complete) throw std::runtime_error("YUV4MPEG2 header: truncated");
  header_.line = line;
  std::istringstream tokens(line.substr(9));
  std::string chroma = "420jpeg";
  for (std::string t; tokens >> t;) {
    switch (t[0]) {
      case 'W': header_.width = parse_size(t, 'W'); break;
      case 'H': header_.height = parse_size(t, 'H'); break;
      case 'C': chroma = t.substr(1); break;
      default: break;  // frame rate, interlacing, aspect, extensions: passed through
    }
  }
  if (header_.width == 0 || header_.height == 0) throw std::runtime_error("YUV4MPEG2 header: no W or H");
  if (chroma == "420jpeg" || chroma == "420" || chroma == "420paldv" || chroma == "420mpeg2")
    header_.chroma_420 = true;
  else if (chroma == "444")
    header_.chroma_420 = false;
  else
    throw std::runtime_error("YUV4MPEG2: unsupported colour space C" + chroma + " (8-bit 420 and 444 only)");
  check_geometry(header_.width, header_.height);
}

bool Y4mReader::read(Y4mFrame &frame) {
  const int c = std::fgetc(in_);
  if (c == EOF) return false;
  std::ungetc(c, in_);
  std::string line;
  const std::string where = "frame " + std::to_string(frames_ + 1);
  if (!read_line(line, 4096) || line.rfind("FRAME", 0) != 0 || (line.size() > 5 && line[5] != ' '))
    throw std::runtime_error(where + ": no FRAME header");
  frame.params = line.substr(5);
  const size_t luma = static_cast<size_t>(header_.width) * header_.height;
  const size_t chroma = static_cast<size_t>(header_.chroma_width()) * header_.chroma_height();
  if (!read_plane(in_, frame.y, luma) || !read_plane(in_, frame.u, chroma) || !read_plane(in_, frame.v, chroma))
    throw std::runtime_error(where + ": truncated");
  frames_++;
  return true;
}

std::string encode_y4m_header(const Y4mHeader &header) { return header.line + "\n"; }

std::string encode_y4m_frame_head(const Y4mFrame &frame) { return "FRAME" + frame.params + "\n"; }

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
