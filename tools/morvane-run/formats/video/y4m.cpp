/*
 * Parses and rebuilds the text lines of YUV4MPEG2 streams and fetches the raw planes between them.
 * Constructing a Y4mReader consumes the header line and fixes the format; each read() then takes
 * one FRAME line and planes sized from that format, mapped or copied into the Y4mFrame. The
 * frame's view functions turn these into plane pointers. The encode functions work from the stored
 * text, so header tokens and frame parameters that are not interpreted here still reach the
 * output.
 */
#include "formats/video/y4m.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "host/plugin/geometry.h"

namespace morvane {
namespace {

// The number after the tag letter: "W1920" gives 1920. Only digits pass, so signs and fractions
// are refused, as is zero.
int32_t parse_size(const std::string &token, char tag) {
  if (token.size() < 2) throw std::runtime_error(std::string("YUV4MPEG2 header: empty ") + tag);
  int64_t v = 0;
  for (size_t i = 1; i < token.size(); i++) {
    // The range is tested before another digit goes in, so v stays below about ten times INT32_MAX
    // and cannot overflow its 64 bits, however long the token.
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
bool read_plane(InputFile &in, std::vector<uint8_t> &plane, size_t size) {
  // A buffer left by an earlier frame of the same size is overwritten in place, with no allocation
  // or zeroing.
  if (plane.size() == size) return in.read(plane.data(), size) == size;
  plane.clear();
  while (plane.size() < size) {
    // Each step adds as much as has already arrived, but at least 1 MiB: a 5 MiB plane grows by 1,
    // 1, 2 and 1 MiB.
    const size_t at = plane.size(), n = std::min(size - at, std::max<size_t>(at, size_t{1} << 20));
    plane.resize(at + n);
    if (in.read(plane.data() + at, n) != n) return false;
  }
  return true;
}

}  // namespace

// A line from its first byte, already read, on.
bool Y4mReader::read_line(std::string &line, size_t limit, int first) {
  line.clear();
  for (int c = first; c != EOF; c = in_.get()) {
    if (c == '\n') return true;
    // The newline is tested first, so a line of exactly `limit` characters passes and one more
    // throws.
    if (line.size() >= limit) throw std::runtime_error("YUV4MPEG2: line too long");
    line.push_back(static_cast<char>(c));
  }
  // The stream ended before a newline; `line` keeps what was read, which the constructor still
  // inspects.
  return false;
}

namespace {

// The C token's value: subsampling, depth, grey.
bool parse_colour_space(const std::string &c, VideoFormat &f) {
  f.grey = false;
  f.bits = 8;
  std::string layout = c;
  const size_t p = c.find('p');
  if (c.rfind("mono", 0) == 0) {
    f.grey = true;
    f.log2_chroma_w = f.log2_chroma_h = 0;
    if (c.size() > 4) f.bits = std::atoi(c.c_str() + 4);
    // atoi ignores leading zeros and trailing text, so the depth is printed back and compared:
    // "mono10" passes, "mono010" and "mono10x" do not. Eight bits is spelt "mono" alone.
    return c == "mono" || (f.bits >= 9 && f.bits <= 16 && c == "mono" + std::to_string(f.bits));
  }
  if (p != std::string::npos && p == 3) {
    f.bits = std::atoi(c.c_str() + 4);
    if (f.bits < 9 || f.bits > 16 || c.substr(4) != std::to_string(f.bits)) return false;
    layout = c.substr(0, 3);
  }
  if (layout == "420jpeg" || layout == "420" || layout == "420paldv" || layout == "420mpeg2")
    f.log2_chroma_w = 1, f.log2_chroma_h = 1;
  else if (layout == "422")
    f.log2_chroma_w = 1, f.log2_chroma_h = 0;
  else if (layout == "444")
    f.log2_chroma_w = 0, f.log2_chroma_h = 0;
  else if (layout == "411")
    f.log2_chroma_w = 2, f.log2_chroma_h = 0;
  else if (layout == "440")
    f.log2_chroma_w = 0, f.log2_chroma_h = 1;
  else
    return false;
  return f.bits == 8 || layout.size() == 3;
}

// The name follows from shape and depth only, so 420jpeg and 420mpeg2 both come out as "420". Grey
// is tested first because its chroma shifts are 0 and would otherwise read as 444.
std::string colour_space_of(const VideoFormat &f) {
  std::string name = f.grey                  ? "mono"
                     : f.log2_chroma_w == 0 ? (f.log2_chroma_h ? "440" : "444")
                     : f.log2_chroma_w == 2 ? "411"
                     : f.log2_chroma_h      ? "420"
                                            : "422";
  if (f.bits > 8) {
    if (!f.grey) name += 'p';  // C420p10, but Cmono10
    name += std::to_string(f.bits);
  }
  return name;
}

}  // namespace

Y4mReader::Y4mReader(InputFile &in) : in_(in) {
  std::string line;
  // Whether the line was complete is judged only after the signature, so that a short file of
  // another kind is reported as no YUV4MPEG2 stream rather than as a truncated one.
  const bool complete = read_line(line, 4096, in_.get());
  if (line.rfind("YUV4MPEG2", 0) != 0 || (line.size() > 9 && line[9] != ' '))
    throw std::runtime_error("not a YUV4MPEG2 stream");
  if (!complete) throw std::runtime_error("YUV4MPEG2 header: truncated");
  header_.line = line;
  std::istringstream tokens(line.substr(9));
  // Stands when the header has no C token. It is parsed after the loop, so the tokens may come in
  // any order, and a repeated one overrides the earlier.
  std::string chroma = "420jpeg";
  VideoFormat &f = header_.format;
  for (std::string t; tokens >> t;) {
    switch (t[0]) {
      case 'W': f.width = parse_size(t, 'W'); break;
      case 'H': f.height = parse_size(t, 'H'); break;
      case 'C': chroma = t.substr(1); break;
      case 'X':
        if (t == "XCOLORRANGE=FULL") f.full_range = true;
        break;
      default: break;  // frame rate, interlacing, aspect, other extensions: passed through
    }
  }
  if (f.width == 0 || f.height == 0) throw std::runtime_error("YUV4MPEG2 header: no W or H");
  header_.colour_space = chroma;
  if (!parse_colour_space(chroma, f))
    throw std::runtime_error("YUV4MPEG2: unsupported colour space C" + chroma +
                             " (420, 422, 444, 411, 440 and mono, 8 to 16 bits)");
  // Must come before read(), which sizes its planes from these numbers.
  check_geometry(f.width, f.height);
}

// The view points into the vectors, so resizing them invalidates it. `this->v` is the plane; the
// local v hides it.
FrameView Y4mFrame::view(const VideoFormat &f) {
  const ptrdiff_t bps = f.bytes_per_sample();
  FrameView v;
  v.y = {y.data(), f.width * bps, 1, 0};
  v.u = {u.data(), f.chroma_width() * bps, 1, 0};
  v.v = {this->v.data(), f.chroma_width() * bps, 1, 0};
  return v;
}

FrameView Y4mFrame::read_view(const VideoFormat &f) {
  if (!mapped) return view(f);
  // The converters take planes to write too; these they only read.
  auto *at = const_cast<uint8_t *>(mapped.data());
  const ptrdiff_t bps = f.bytes_per_sample();
  // The planes lie back to back as Y, U, V. For 8-bit 4:2:0 at 1920x1080, luma is 2073600 bytes
  // and each chroma plane 518400, so V starts at 2592000.
  const size_t luma = size_t(f.width) * f.height * bps, chroma = f.grey ? 0 : size_t(f.chroma_width()) * f.chroma_height() * bps;
  FrameView v;
  v.y = {at, f.width * bps, 1, 0};
  v.u = {at + luma, f.chroma_width() * bps, 1, 0};
  v.v = {at + luma + chroma, f.chroma_width() * bps, 1, 0};
  return v;
}

bool Y4mReader::read(Y4mFrame &frame, bool map) {
  // Only an end of stream here, before a frame's first byte, is a normal end; once a byte has been
  // read, a missing piece throws.
  const int c = in_.get();
  if (c == EOF) return false;
  std::string line;
  const std::string where = "frame " + std::to_string(frames_ + 1);
  if (!read_line(line, 4096, c) || line.rfind("FRAME", 0) != 0 || (line.size() > 5 && line[5] != ' '))
    throw std::runtime_error(where + ": no FRAME header");
  // The leading space stays in params, so encode_y4m_frame_head can append it to "FRAME" directly
  // and give the same line back.
  frame.params = line.substr(5);
  const VideoFormat &f = header_.format;
  const size_t bps = f.bytes_per_sample();
  const size_t luma = size_t(f.width) * f.height * bps;
  const size_t chroma = f.grey ? 0 : size_t(f.chroma_width()) * f.chroma_height() * bps;
  // samples of two bytes are read as words: a frame at an odd offset is read
  frame.mapped = map ? in_.map_next(luma + 2 * chroma, bps) : MappedBytes();
  if (!frame.mapped &&
      (!read_plane(in_, frame.y, luma) || !read_plane(in_, frame.u, chroma) || !read_plane(in_, frame.v, chroma)))
    throw std::runtime_error(where + ": truncated");
  // Counted only once the frame is whole, so the number in an error is that of the failing frame,
  // from 1.
  frames_++;
  return true;
}

std::string encode_y4m_header(const Y4mHeader &header, const VideoFormat &format) {
  const std::string wanted = colour_space_of(format);
  // Canonical names are compared, not the tokens: a C420jpeg input written as 8-bit 4:2:0 keeps
  // its line, and with it the chroma siting.
  if (colour_space_of(header.format) == wanted) return header.line + "\n";
  // Another colour space: the C token replaced, or added where there was none.
  std::istringstream tokens(header.line.substr(9));
  std::string line = "YUV4MPEG2";
  bool named = false;
  for (std::string t; tokens >> t;) {
    // The comma joins both assignments under the `if`. Grey turned into 4:4:4 has its Cmono
    // replaced by C444 in the same place.
    if (t[0] == 'C') t = "C" + wanted, named = true;
    line += " " + t;
  }
  if (!named) line += " C" + wanted;
  return line + "\n";
}

std::string encode_y4m_frame_head(const Y4mFrame &frame) { return "FRAME" + frame.params + "\n"; }

}  // namespace morvane
