#include "formats/pictures/picture.h"

#include <algorithm>
#include <new>

namespace morvane {

std::runtime_error out_of_memory(int64_t width, int64_t height) {
  return std::runtime_error("not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                            " picture");
}

void check_claimed_pixels(int64_t width, int64_t height, int64_t max_pixels) {
  if (max_pixels > 0 && width * height > max_pixels)
    throw std::runtime_error("it claims " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels, past the bound of " + std::to_string(max_pixels / 1000000) + " megapixels");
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
