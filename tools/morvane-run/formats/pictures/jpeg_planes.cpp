/*
 * Translates between a JPEG's component sampling and a VideoFormat, and moves samples between
 * frame planes and the block-padded rows that libjpeg's raw data calls use. One function describes
 * the planes of a JPEG being read, the other those of one being written, and such a format lays
 * out a RawRows. Reading empties its buffer with copy_out(); writing fills it with copy_in(), then
 * pad_below() where the picture ends inside an iMCU row.
 */
#include "formats/pictures/jpeg_planes.h"

#include <cstring>

namespace morvane {
namespace {

// log2 of a sampling factor's ratio to the luma's: 1, 2 or 4 to 1; else -1.
int log2_ratio(int luma, int chroma) {
  // Refuses ratios that are not whole, such as 3 to 2; testing for zero first keeps the remainder
  // defined.
  if (chroma <= 0 || luma % chroma != 0) return -1;
  const int r = luma / chroma;
  return r == 1 ? 0 : r == 2 ? 1 : r == 4 ? 2 : -1;
}

VideoFormat jpeg_samples(int32_t width, int32_t height) {
  VideoFormat f;
  f.width = width;
  f.height = height;
  f.bits = 8;
  f.full_range = true;  // JFIF's YCbCr: every level of 0..255
  f.matrix = bt601;
  return f;
}

}  // namespace

std::optional<VideoFormat> jpeg_planes_format(const jpeg_decompress_struct &c) {
  VideoFormat f = jpeg_samples(int32_t(c.image_width), int32_t(c.image_height));
  if (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1) {
    f.grey = true;
    f.log2_chroma_w = f.log2_chroma_h = 0;
    return f;
  }
  if (c.jpeg_color_space != JCS_YCbCr || c.num_components != 3) return std::nullopt;
  const jpeg_component_info &y = c.comp_info[0], &cb = c.comp_info[1], &cr = c.comp_info[2];
  // Chroma is described as a fraction of the luma, so the luma must have the largest factors: luma
  // 2x2 with both chroma 1x1 gives shifts 1 and 1, which is 4:2:0.
  if (cb.h_samp_factor != cr.h_samp_factor || cb.v_samp_factor != cr.v_samp_factor ||
      y.h_samp_factor != c.max_h_samp_factor || y.v_samp_factor != c.max_v_samp_factor)
    return std::nullopt;
  f.log2_chroma_w = log2_ratio(y.h_samp_factor, cb.h_samp_factor);
  f.log2_chroma_h = log2_ratio(y.v_samp_factor, cb.v_samp_factor);
  // Chroma may have a quarter of the luma's columns but not of its rows: a vertical shift of 2 is
  // refused.
  if (f.log2_chroma_w < 0 || f.log2_chroma_h < 0 || f.log2_chroma_h > 1) return std::nullopt;
  return f;
}

VideoFormat jpeg_output_planes(int32_t width, int32_t height, int subsampling) {
  VideoFormat f = jpeg_samples(width, height);
  f.log2_chroma_w = subsampling == 444 ? 0 : 1;
  f.log2_chroma_h = subsampling == 420 ? 1 : 0;
  return f;
}

RawRows::RawRows(const VideoFormat &format, int luma_rows) : luma_rows_(luma_rows) {
  parts_.resize(format.grey ? 1 : 3);
  for (size_t c = 0; c < parts_.size(); c++) {
    Component &p = parts_[c];
    p.log2_w = c ? format.log2_chroma_w : 0;
    p.log2_h = c ? format.log2_chroma_h : 0;
    p.width = c ? format.chroma_width() : format.width;
    p.rows = luma_rows >> p.log2_h;
    // A width of 35 becomes 40.
    p.padded = (size_t(p.width) + 7) / 8 * 8;  // whole blocks
    // Sized once, before the row pointers into it are taken.
    p.samples.resize(p.padded * size_t(p.rows));
    for (int32_t r = 0; r < p.rows; r++) p.pointers.push_back(p.samples.data() + size_t(r) * p.padded);
  }
  // Done in a second pass, when the pointer lists have stopped growing: push_back may move a list
  // and leave an earlier address dangling.
  for (Component &p : parts_) components_.push_back(p.pointers.data());
}

const PlaneView &RawRows::plane(const FrameView &view, size_t c) { return c == 0 ? view.y : c == 1 ? view.u : view.v; }

// Rows are counted in luma rows; the chroma rows of a component are those
// whose first luma row lies in the range. Ranges start on such a row.
void RawRows::copy_out(const FrameView &to, int32_t at, int32_t first, int32_t n) const {
  for (size_t c = 0; c < parts_.size(); c++) {
    const Component &p = parts_[c];
    const PlaneView &out = plane(to, c);
    // The end rounds up to take in a chroma row only partly covered: at 4:2:0, first 0 and n 5
    // give chroma rows 0 to 2.
    const int32_t step = 1 << p.log2_h, begin = first >> p.log2_h, end = (first + n + step - 1) >> p.log2_h;
    for (int32_t r = begin; r < end; r++)
      std::memcpy(out.data + ((at >> p.log2_h) + r - begin) * out.stride, p.pointers[size_t(r)], size_t(p.width));
  }
}

void RawRows::copy_in(const FrameView &from, int32_t at, int32_t first, int32_t n) {
  for (size_t c = 0; c < parts_.size(); c++) {
    Component &p = parts_[c];
    const PlaneView &in = plane(from, c);
    const int32_t step = 1 << p.log2_h, begin = at >> p.log2_h, end = (at + n + step - 1) >> p.log2_h;
    for (int32_t r = begin; r < end; r++) {
      // `r` counts rows of the source plane; subtracting `begin` makes it relative, so the same
      // row lands at `first` in the buffer.
      JSAMPLE *row = p.pointers[size_t((first >> p.log2_h) + r - begin)];
      std::memcpy(row, in.data + r * in.stride, size_t(p.width));
      std::memset(row + p.width, row[p.width - 1], p.padded - size_t(p.width));
    }
  }
}

void RawRows::pad_below(int32_t rows) {
  for (Component &p : parts_) {
    const int32_t step = 1 << p.log2_h, real = (rows + step - 1) >> p.log2_h;
    // Copies the right-hand padding too, so it has to follow copy_in(). At 4:2:0 with 5 real luma
    // rows, chroma rows 3 to 7 repeat row 2; with no real row there is nothing to repeat.
    for (int32_t r = real; r < p.rows && real > 0; r++)
      std::memcpy(p.pointers[size_t(r)], p.pointers[size_t(real - 1)], p.padded);
  }
}

}  // namespace morvane
