#include "formats/pictures/picture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace morvane {

namespace {

std::string megapixels(int64_t pixels) {
  char text[32];
  std::snprintf(text, sizeof text, pixels % 1000000 ? "%.1f" : "%.0f", double(pixels) / 1e6);
  return text;
}

}  // namespace

PictureTooLarge::PictureTooLarge(int64_t w, int64_t h, int64_t most)
    : std::runtime_error("a picture of " + std::to_string(w) + "x" + std::to_string(h) + " (" + megapixels(w * h) +
                         " megapixels) is past the limit of " + megapixels(most) +
                         " megapixels: --max-megapixels or MORVANE_MAX_MEGAPIXELS raises it"),
      width(w),
      height(h),
      limit(most) {}

void check_claimed_size(int64_t width, int64_t height, int64_t max_pixels) {
  if (max_pixels > 0 && width > 0 && height > 0 && width * height > max_pixels)
    throw PictureTooLarge(width, height, max_pixels);
}

std::optional<int64_t> parse_megapixels(const std::string &text) {
  if (text == "unlimited") return 0;
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || errno || !(v >= 0) || v > 1e9) return std::nullopt;
  return int64_t(v * 1e6);
}

std::runtime_error out_of_memory(int64_t width, int64_t height) {
  return std::runtime_error("not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                            " picture");
}

Image read_whole(PictureReader &reader) {
  Image image = reader.header();
  const size_t row_samples = size_t(image.width) * 4;
  try {
    // Reserved, not filled: the pages are touched as rows arrive, so data
    // that breaks off early takes only the rows it held. Past 256 MB the
    // rows grow as they come, so that a header's claim alone (an
    // arithmetic-coded JPEG has no size floor to check it against) reserves
    // no more than that.
    image.rgba.reserve(std::min(row_samples * image.height, (size_t(1) << 28) / sizeof(uint16_t)));
  } catch (const std::bad_alloc &) {
    throw out_of_memory(image.width, image.height);
  }
  constexpr int32_t step = 16;
  for (int32_t y = 0; y < image.height; y += step) {
    const int32_t rows = std::min(step, image.height - y);
    image.rgba.resize((y + rows) * row_samples);
    reader.read_rows(&image.rgba[y * row_samples], rows);
  }
  image.meta = reader.finish();
  return image;
}

void PictureReader::read_planes(const FrameView &, int32_t) {
  throw std::logic_error("read_planes: the reader gives RGBA rows");
}

void PictureWriter::write_planes(const FrameView &, int32_t) {
  throw std::logic_error("write_planes: the writer takes RGBA rows");
}

ByteSink append_to(std::string &out) {
  return [&out](const unsigned char *bytes, size_t size) { out.append(reinterpret_cast<const char *>(bytes), size); };
}

}  // namespace morvane
