// YUV4MPEG2 streams: 8-bit 4:2:0 (any chroma siting) and 4:4:4, frame by frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

namespace morvane {

struct Y4mHeader {
  int32_t width = 0, height = 0;
  bool chroma_420 = true;  // else 4:4:4
  std::string line;        // the header as read, written back unchanged
  int32_t chroma_width() const { return chroma_420 ? (width + 1) / 2 : width; }
  int32_t chroma_height() const { return chroma_420 ? (height + 1) / 2 : height; }
};

struct Y4mFrame {
  std::string params;  // after "FRAME", kept
  std::vector<uint8_t> y, u, v;
};

// Throws std::runtime_error with the reason; the caller adds the stream's name.
class Y4mReader {
 public:
  explicit Y4mReader(FILE *in);
  const Y4mHeader &header() const { return header_; }
  // False at the end of the stream; throws on a frame that does not parse.
  bool read(Y4mFrame &frame);

 private:
  bool read_line(std::string &line, size_t limit);
  FILE *in_;
  Y4mHeader header_;
  int64_t frames_ = 0;
};

std::string encode_y4m_header(const Y4mHeader &header);
std::string encode_y4m_frame_head(const Y4mFrame &frame);

}  // namespace morvane
