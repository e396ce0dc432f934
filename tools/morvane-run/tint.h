// Pictures and video frames through the plug-in: converted to YC pixels,
// tinted in place by func_proc, converted back. Conversions run in bands on
// the host's pool.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "image.h"
#include "convert.h"
#include "y4m.h"

namespace morvane {

class FilterHost;

void tint_image(FilterHost &host, Image &image);

// A picture through the plug-in as it is read: strips of rows (about a
// quarter of a million pixels) are decoded, converted to YC, tinted by func_proc
// as pictures of their own, converted back and encoded, on three threads with
// a few strips in flight, so that memory grows with the width, not the area.
// The reader's errors are thrown naming `in_name`.
void tint_picture(FilterHost &host, PictureReader &reader, PictureWriter &writer, const std::string &in_name);

// Frames of one format through the plug-in, its YC buffer kept between them.
class FrameTinter {
 public:
  // `out` is `in` or, for grey, its 4:4:4 form (tinted_format).
  FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out);
  // Reads `in`, writes `out`; they may be the same frame.
  void tint(const FrameView &in, const FrameView &out);
  // A YUV4MPEG2 frame in place, its chroma planes made for the output format.
  void tint(Y4mFrame &frame);
  const VideoFormat &input_format() const { return from_.format(); }

 private:
  FilterHost &host_;
  VideoConverter from_, to_;
  std::vector<YC_PIXEL> yc_;
  std::vector<uint8_t> chroma_done_;  // by chroma row, during tint()
};

}  // namespace morvane
