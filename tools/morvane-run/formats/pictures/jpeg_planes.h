// A JPEG's YCbCr planes through libjpeg's raw data calls, as the file stores
// them: no colour conversion and no chroma resampling on either side. libjpeg
// hands them over an iMCU row (8 or 16 luma rows) at a time, in buffers
// padded to whole 8x8 blocks; these are copied to and from planes of any
// number of rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <jpeglib.h>

#include "host/colour/video_format.h"

namespace morvane {

// The planes of a JPEG whose components the host's converters take as they
// are: YCbCr with both chroma components sampled alike, a power-of-two
// fraction of the luma's (4:2:0, 4:2:2, 4:4:4, 4:4:0, 4:1:1), or grey.
// Nothing for any other (an RGB or CMYK JPEG, unusual samplings). Call it
// after jpeg_read_header.
std::optional<VideoFormat> jpeg_planes_format(const jpeg_decompress_struct &cinfo);

// The planes JPEG output is written from: 8-bit full-range BT.601 YCbCr, at
// the sampling `subsampling` names (420, 422 or 444).
VideoFormat jpeg_output_planes(int32_t width, int32_t height, int subsampling);

// One iMCU row of a picture's planes, as libjpeg reads and writes it.
class RawRows {
 public:
  // `luma_rows`: 8 times the largest vertical sampling factor.
  RawRows(const VideoFormat &format, int luma_rows);
  int luma_rows() const { return luma_rows_; }
  JSAMPIMAGE image() { return components_.data(); }

  // Reading: the iMCU's luma rows [first, first + n) and the chroma rows
  // they begin, to `to` from its luma row `at` on (a chroma row's first).
  void copy_out(const FrameView &to, int32_t at, int32_t first, int32_t n) const;
  // Writing: `from`'s luma rows [at, at + n) (and the chroma rows they
  // begin) into the iMCU's rows from `first` on, each padded on the right
  // with its last sample, as libjpeg pads what it converts itself.
  void copy_in(const FrameView &from, int32_t at, int32_t first, int32_t n);
  // The bottom's padding: the luma rows from `rows` on (and their chroma
  // rows) repeat the last row above them.
  void pad_below(int32_t rows);

 private:
  struct Component {
    int32_t width = 0, rows = 0;  // samples a row of the picture, rows an iMCU row
    int log2_w = 0, log2_h = 0;   // of the luma's
    std::vector<JSAMPLE> samples; // rows of `padded` samples
    size_t padded = 0;
    std::vector<JSAMPROW> pointers;
  };
  static const PlaneView &plane(const FrameView &view, size_t c);
  int luma_rows_;
  std::vector<Component> parts_;
  std::vector<JSAMPARRAY> components_;
};

}  // namespace morvane
