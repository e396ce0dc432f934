// libFuzzer: the command-line host's readers (PNG, JPEG, YUV4MPEG2) on any
// bytes: a clear error or a picture whose geometry holds together, never a crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "formats/y4m.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "fuzz_readers: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  try {
    const morvane::Image image = morvane::decode_picture(bytes);
    if (image.width <= 0 || image.height <= 0) fail("empty picture accepted");
    if (image.rgba.size() != size_t(image.width) * image.height * 4) fail("samples do not match the geometry");
    if (image.depth != 8 && image.depth != 16) fail("odd depth");
  } catch (const std::runtime_error &e) {
    if (std::string(e.what()).empty()) fail("an error without a reason");
  }
  // A JPEG's YCbCr planes as stored, read in strips as the picture job reads them.
  try {
    const auto *head = reinterpret_cast<const unsigned char *>(bytes.data());
    const morvane::Format format = morvane::format_of_bytes({head, bytes.size()});
    if (format == morvane::Format::jpeg) {
      const auto reader = morvane::open_reader(format, {&bytes, nullptr, int64_t(bytes.size())}, true);
      if (const auto &f = reader->planes()) {
        const int32_t rows = 16, chroma_rows = rows >> f->log2_chroma_h;
        std::vector<uint8_t> y(size_t(f->width) * rows), u(size_t(f->chroma_width()) * chroma_rows), v(u.size());
        const morvane::FrameView view{{y.data(), f->width, 1, 0},
                                      {u.data(), f->chroma_width(), 1, 0},
                                      {v.data(), f->chroma_width(), 1, 0}};
        for (int32_t at = 0; at < f->height; at += rows) reader->read_planes(view, std::min(rows, f->height - at));
        reader->finish();
      }
    }
  } catch (const std::runtime_error &e) {
    if (std::string(e.what()).empty()) fail("an error without a reason");
  }
  FILE *in = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
  if (!in) return 0;
  try {
    morvane::InputFile input(in);
    morvane::Y4mReader reader(input);
    const auto &h = reader.header().format;
    if (h.width <= 0 || h.height <= 0) fail("empty stream accepted");
    morvane::Y4mFrame frame;
    for (int frames = 0; frames < 4 && reader.read(frame); frames++)
      if (frame.y.size() != size_t(h.width) * h.height * h.bytes_per_sample() || frame.u.size() != frame.v.size())
        fail("planes do not match the geometry");
  } catch (const std::runtime_error &e) {
    if (std::string(e.what()).empty()) fail("an error without a reason");
  }
  std::fclose(in);
  return 0;
}
