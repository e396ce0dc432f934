#include "tint.h"

#include <algorithm>
#include <memory>

#include "convert.h"
#include "filter_host.h"
#include "pipeline.h"

namespace morvane {

namespace {

// The rows of `image` to YC, through func_proc, and back.
void tint_rows(FilterHost &host, Image &image, YC_PIXEL *yc) {
  host.tint(
      yc, image.width, image.height, image.width,
      [&](int32_t begin, int32_t end) { image_to_yc(image, begin, end, yc); },
      [&](int32_t begin, int32_t end) { yc_to_image(yc, begin, end, image); });
}

struct Strip {
  Image rows;  // a picture of the strip's rows, without metadata
  std::vector<YC_PIXEL> yc;
};
using StripPtr = std::unique_ptr<Strip>;

// About a quarter of a million pixels: a strip's samples and YC pixels stay
// in the cache between the stages, and a banded stage still has work for
// every thread.
int32_t default_strip_rows(int32_t width) { return std::max(8, (1 << 18) / std::max(width, 1)); }

}  // namespace

void tint_image(FilterHost &host, Image &image) {
  // Not value-initialised: the conversion writes every pixel, and zeroing
  // first would touch the whole buffer once more.
  std::unique_ptr<YC_PIXEL[]> yc(new YC_PIXEL[static_cast<size_t>(image.width) * image.height]);
  tint_rows(host, image, yc.get());
}

void tint_picture(FilterHost &host, PictureReader &reader, PictureWriter &writer, const std::string &in_name) {
  const Image &h = reader.header();
  const int32_t strip_rows = std::min(default_strip_rows(h.width), h.height);
  Timings *t = host.timings();
  // Everything that may fail to allocate comes before the threads start.
  std::vector<StripPtr> strips;
  for (int i = 0; i < 6; i++) {
    auto s = std::make_unique<Strip>();
    s->rows.width = h.width;
    s->rows.depth = h.depth;
    s->rows.has_alpha = h.has_alpha;
    s->rows.rgba.resize(size_t(strip_rows) * h.width * 4);
    s->yc.resize(size_t(strip_rows) * h.width);
    strips.push_back(std::move(s));
  }
  int32_t y = 0;  // the next row to read
  run_pipeline<Strip>(
      std::move(strips),
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::decode);
        if (y == h.height) {
          reader.finish();  // the rest of the file: a damaged end is an error too
          return false;
        }
        s.rows.height = std::min(strip_rows, h.height - y);
        reader.read_rows(s.rows.rgba.data(), s.rows.height);
        y += s.rows.height;
        return true;
      },
      [&](Strip &s) { tint_rows(host, s.rows, s.yc.data()); },
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::encode);
        writer.write_rows(s.rows.rgba.data(), s.rows.height);
      },
      in_name);
  Timings::Scope scope(t, Timings::encode);
  writer.finish();
}

FrameTinter::FrameTinter(FilterHost &host, const VideoFormat &in, const VideoFormat &out)
    : host_(host), from_(in), to_(out), yc_(size_t(in.width) * in.height) {}

void FrameTinter::tint(const FrameView &in, const FrameView &out) {
  const VideoFormat &f = from_.format(), &o = to_.format();
  const int sh = o.log2_chroma_h;
  const int32_t chroma_rows = o.chroma_height();
  chroma_done_.assign(size_t(chroma_rows), 0);
  // A band of rows takes the chroma rows whose luma rows all lie in it; a
  // chroma row that two bands share is taken once both are done.
  auto take = [&](int32_t begin, int32_t end) {
    const int32_t first = (begin + (1 << sh) - 1) >> sh, last = end == o.height ? chroma_rows : end >> sh;
    if (first >= last) return;
    to_.from_yc(yc_.data(), first, last, out);
    std::fill(chroma_done_.begin() + first, chroma_done_.begin() + last, 1);
  };
  host_.set_matrix(f.matrix);
  host_.tint(
      yc_.data(), f.width, f.height, f.width, [&](int32_t begin, int32_t end) { from_.to_yc(in, begin, end, yc_.data()); },
      take);
  Timings::Scope scope(host_.timings(), Timings::from_yc);
  for (int32_t c = 0; c < chroma_rows; c++)
    if (!chroma_done_[size_t(c)]) to_.from_yc(yc_.data(), c, c + 1, out);
}

void FrameTinter::tint(Y4mFrame &frame) {
  const VideoFormat &f = from_.format(), &o = to_.format();
  const FrameView in = frame.view(f);
  if (f.grey) {
    const size_t chroma = size_t(o.chroma_width()) * o.chroma_height() * o.bytes_per_sample();
    frame.u.resize(chroma);
    frame.v.resize(chroma);
  }
  tint(in, frame.view(o));
}

}  // namespace morvane
