#include "y4m.h"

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

bool read_exact(FILE *in, std::vector<uint8_t> &buffer) {
  return std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size();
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
  frame.y.resize(static_cast<size_t>(header_.width) * header_.height);
  frame.u.resize(static_cast<size_t>(header_.chroma_width()) * header_.chroma_height());
  frame.v.resize(frame.u.size());
  if (!read_exact(in_, frame.y) || !read_exact(in_, frame.u) || !read_exact(in_, frame.v))
    throw std::runtime_error(where + ": truncated");
  frames_++;
  return true;
}

std::string encode_y4m_header(const Y4mHeader &header) { return header.line + "\n"; }

std::string encode_y4m_frame_head(const Y4mFrame &frame) { return "FRAME" + frame.params + "\n"; }

void frame_to_yc(const Y4mHeader &h, const Y4mFrame &f, int32_t row_begin, int32_t row_end, YC_PIXEL *yc) {
  const int shift = h.chroma_420 ? 1 : 0;
  const int32_t cw = h.chroma_width();
  for (int32_t r = row_begin; r < row_end; r++) {
    const uint8_t *luma = &f.y[static_cast<size_t>(r) * h.width];
    const size_t crow = static_cast<size_t>(r >> shift) * cw;
    YC_PIXEL *out = yc + static_cast<size_t>(r) * h.width;
    for (int32_t c = 0; c < h.width; c++) {
      out[c].y = video_luma_to_y(luma[c]);
      out[c].cb = video_chroma_to_c(f.u[crow + (c >> shift)]);
      out[c].cr = video_chroma_to_c(f.v[crow + (c >> shift)]);
    }
  }
}

void yc_to_frame_luma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t row_begin, int32_t row_end, Y4mFrame &f) {
  for (size_t i = static_cast<size_t>(row_begin) * h.width, end = static_cast<size_t>(row_end) * h.width; i < end; i++)
    f.y[i] = y_to_video_luma(yc[i].y);
}

void yc_to_frame_chroma(const Y4mHeader &h, const YC_PIXEL *yc, int32_t crow_begin, int32_t crow_end, Y4mFrame &f) {
  const int shift = h.chroma_420 ? 1 : 0;
  const int32_t cw = h.chroma_width();
  for (int32_t cr = crow_begin; cr < crow_end; cr++) {
    for (int32_t cc = 0; cc < cw; cc++) {
      int32_t sum_b = 0, sum_r = 0, n = 0;
      for (int32_t r = cr << shift; r < std::min((cr + 1) << shift, h.height); r++)
        for (int32_t c = cc << shift; c < std::min((cc + 1) << shift, h.width); c++) {
          const YC_PIXEL &p = yc[static_cast<size_t>(r) * h.width + c];
          sum_b += p.cb;
          sum_r += p.cr;
          n++;
        }
      // the mean, rounded half away from zero
      auto mean = [n](int32_t s) { return s >= 0 ? (s + n / 2) / n : -((-s + n / 2) / n); };
      f.u[static_cast<size_t>(cr) * cw + cc] = c_to_video_chroma(mean(sum_b));
      f.v[static_cast<size_t>(cr) * cw + cc] = c_to_video_chroma(mean(sum_r));
    }
  }
}

}  // namespace morvane
