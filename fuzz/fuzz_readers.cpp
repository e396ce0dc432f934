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
#include "formats/video/y4m.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "fuzz_readers: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const auto *head = reinterpret_cast<const unsigned char *>(bytes.data());
  const morvane::Format format = morvane::format_of_bytes({head, bytes.size()});
  try {
    // A picture small enough is read whole; of a larger one (a few hundred
    // bytes may rightly claim and decode to gigabytes: an arithmetic-coded
    // JPEG has no size floor) the first rows, in strips as the picture job
    // reads them, so that neither the fuzzer's memory limit nor its time
    // meets a picture's own size.
    const auto reader = morvane::open_reader(format, {&bytes, nullptr, int64_t(bytes.size())});
    const morvane::Image &h = reader->header();
    if (h.width <= 0 || h.height <= 0) fail("empty picture accepted");
    if (h.depth != 8 && h.depth != 16) fail("odd depth");
    if (int64_t{h.width} * h.height <= (int64_t{1} << 20)) {
      const morvane::Image image = morvane::read_whole(*reader);
      if (image.rgba.size() != size_t(image.width) * image.height * 4) fail("samples do not match the geometry");
    } else {
      // the first rows, some 256K pixels of them, so that one input stays quick
      const int32_t rows = 16, most = std::min<int32_t>(h.height, std::max<int32_t>(rows, (1 << 18) / h.width));
      std::vector<uint16_t> strip(size_t(h.width) * rows * 4);
      for (int32_t at = 0; at < most; at += rows) reader->read_rows(strip.data(), std::min(rows, h.height - at));
      if (most == h.height) reader->finish();
    }
  } catch (const std::runtime_error &e) {
    if (std::string(e.what()).empty()) fail("an error without a reason");
  }
  // A JPEG's YCbCr planes as stored, read in strips as the picture job reads them.
  try {
    if (format == morvane::Format::jpeg) {
      const auto reader = morvane::open_reader(format, {&bytes, nullptr, int64_t(bytes.size())}, true);
      if (const auto &f = reader->planes()) {
        const int32_t rows = 16, chroma_rows = rows >> f->log2_chroma_h;
        std::vector<uint8_t> y(size_t(f->width) * rows), u(size_t(f->chroma_width()) * chroma_rows), v(u.size());
        const morvane::FrameView view{{y.data(), f->width, 1, 0},
                                      {u.data(), f->chroma_width(), 1, 0},
                                      {v.data(), f->chroma_width(), 1, 0}};
        const int32_t most = std::min<int32_t>(f->height, std::max<int32_t>(rows, (1 << 18) / f->width));
        for (int32_t at = 0; at < most; at += rows) reader->read_planes(view, std::min(rows, f->height - at));
        if (most == f->height) reader->finish();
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
