// YUV4MPEG2 streams, read and written frame by frame: 4:2:0 (any chroma siting), 4:2:2,
// 4:4:4, 4:1:1, 4:4:0 and grey, 8 to 16 bits (little-endian above 8),
// limited or full range (XCOLORRANGE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/colour/video_format.h"
#include "host.h"
#include "system/input_file.h"

namespace morvane {

struct Y4mHeader {
  VideoFormat format;
  std::string line;  // the header as read, written back unchanged but for its colour space
  std::string colour_space;  // the C token's value as read
};

// Planes of width x height (luma) and chroma_width x chroma_height samples,
// 1 or 2 bytes each; no chroma for grey. A frame read in its file's mapping
// has its planes there, and y, u, v for what is made of them.
struct Y4mFrame {
  std::string params;  // after "FRAME", kept
  std::vector<uint8_t> y, u, v;
  MappedBytes mapped;
  FrameView view(const VideoFormat &f);
  // The planes as read: in the mapping if there is one, else y, u, v. Only
  // to be read.
  FrameView read_view(const VideoFormat &f);
};

// Throws std::runtime_error with the reason; the job adds the stream's name.
class Y4mReader {
 public:
  explicit Y4mReader(InputFile &in);
  const Y4mHeader &header() const { return header_; }
  // False at the end of the stream; throws on a frame that does not parse.
  // `map`: the planes of a regular file mapped (frame.mapped) rather than
  // copied into y, u and v, where they can be.
  bool read(Y4mFrame &frame, bool map = false);

 private:
  bool read_line(std::string &line, size_t limit, int first);
  InputFile &in_;
  Y4mHeader header_;
  int64_t frames_ = 0;
};

// The header for frames of `format`: the input's line with its colour space
// named anew where it changed.
std::string encode_y4m_header(const Y4mHeader &header, const VideoFormat &format);
std::string encode_y4m_frame_head(const Y4mFrame &frame);

}  // namespace morvane
