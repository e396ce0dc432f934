/*
 * Parses a YUV4MPEG2 stream from a C FILE and rebuilds its text lines for output. The constructor
 * consumes the stream header and fixes the width, height and chroma layout, from which read()
 * derives how many bytes each plane takes. Each read() then takes one FRAME line and the Y, U and
 * V planes in that order, refilling the caller's buffers.
 */
#include "y4m.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "geometry.h"

namespace morvane {
namespace {

int32_t parse_size(const std::string &token, char tag) {
  if (token.size() < 2) throw std::runtime_error(std::string("YUV4MPEG2 header: empty ") + tag);
  int64_t v = 0;
  for (size_t i = 1; i < token.size(); i++) {
    // Testing v before the multiply keeps it within int64_t; a last digit that overshoots, as in
    // 2147483648, is caught after the loop.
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
    // Reads 1 MiB first, then as much as is already held: a 5 MiB plane arrives as 1, 1, 2 and 1
    // MiB.
    const size_t at = plane.size(), n = std::min(size - at, std::max<size_t>(at, size_t{1} << 20));
    plane.resize(at + n);
    if (std::fread(plane.data() + at, 1, n, in) != n) return false;
  }
  return true;
}

}  // namespace

// False means the stream ended before a newline; line still holds what was read.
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
  // Checked before completeness, so short input of another format is not reported as truncated.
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
  // parse_size rejects zero, so a zero here means the token was absent.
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
  // Peeking one byte tells a clean end between frames from a frame cut short.
  const int c = std::fgetc(in_);
  if (c == EOF) return false;
  std::ungetc(c, in_);
  std::string line;
  const std::string where = "frame " + std::to_string(frames_ + 1);
  if (!read_line(line, 4096) || line.rfind("FRAME", 0) != 0 || (line.size() > 5 && line[5] != ' '))
    throw std::runtime_error(where + ": no FRAME header");
  // Keeps the leading space, so encode_y4m_frame_head can append it directly.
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

}  // namespace morvane
