// libFuzzer: the command-line host's readers (PNG, JPEG, WebP, TIFF, HEIC,
// AVIF, YUV4MPEG2) on any bytes: a clear error or pictures whose geometry
// holds together, never a crash.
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

// One picture of a reader, rows or planes as it gives them: whole where it
// is small enough, else (a few hundred bytes may rightly claim and decode
// to gigabytes: an arithmetic-coded JPEG has no size floor) its first rows,
// in strips as the picture job reads them, so that neither the fuzzer's
// memory limit nor its time meets a picture's own size.
// A reader that decodes a whole picture at once (WebP, HEIF) is read only
// where that picture is small: `whole_at_once`.
void read_page(morvane::PictureReader &reader, bool whole_at_once) {
  const morvane::Image &h = reader.header();
  if (h.width <= 0 || h.height <= 0) fail("empty picture accepted");
  if (h.depth != 8 && h.depth != 16) fail("odd depth");
  if (whole_at_once && int64_t{h.width} * h.height > (int64_t{1} << 22)) return;
  const int32_t rows = 16, most = std::min<int32_t>(h.height, std::max<int32_t>(rows, (1 << 18) / h.width));
  if (const auto &f = reader.planes()) {
    if (f->width != h.width || f->height != h.height) fail("planes unlike the picture");
    const int bps = f->bytes_per_sample(), chroma_rows = rows >> f->log2_chroma_h;
    std::vector<uint8_t> y(size_t(f->width) * rows * bps), u(size_t(f->chroma_width()) * chroma_rows * bps), v(u.size());
    const morvane::FrameView view{{y.data(), f->width * bps, 1, 0},
                                  {u.data(), f->chroma_width() * bps, 1, 0},
                                  {v.data(), f->chroma_width() * bps, 1, 0}};
    for (int32_t at = 0; at < most; at += rows) reader.read_planes(view, std::min(rows, h.height - at));
    if (const morvane::AlphaPlane *a = reader.alpha_plane())
      if (a->width != h.width || a->height != h.height || !a->data) fail("alpha unlike the picture");
  } else if (int64_t{h.width} * h.height <= (int64_t{1} << 20)) {
    const morvane::Image image = morvane::read_whole(reader);
    if (image.rgba.size() != size_t(image.width) * image.height * 4) fail("samples do not match the geometry");
    return;
  } else {
    std::vector<uint16_t> strip(size_t(h.width) * rows * 4);
    for (int32_t at = 0; at < most; at += rows) reader.read_rows(strip.data(), std::min(rows, h.height - at));
  }
  if (most == h.height) reader.finish();
}

// Every reader, and the pictures after the first (pages, frames, images), a few of them.
void read_pictures(morvane::Format format, const std::string &bytes, bool planes) {
  try {
    const auto reader = morvane::open_reader(format, {&bytes, nullptr, int64_t(bytes.size())}, planes, planes);
    if (reader->pages() < 1) fail("no pictures");
    const bool whole_at_once = format == morvane::Format::webp || format == morvane::Format::heic || format == morvane::Format::avif;
    for (int page = 0; page < 4; page++) {
      read_page(*reader, whole_at_once);
      if (!reader->next_page()) break;
      if (reader->page() != page + 1 || reader->page() >= reader->pages()) fail("pages out of count");
    }
  } catch (const std::runtime_error &e) {
    if (std::string(e.what()).empty()) fail("an error without a reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const auto *head = reinterpret_cast<const unsigned char *>(bytes.data());
  const morvane::Format format = morvane::format_of_bytes({head, bytes.size()});
  if (morvane::is_picture(format)) {
    read_pictures(format, bytes, false);
    // the YCbCr planes as stored (JPEG, lossy WebP, HEIF), read in strips as the picture job reads them
    if (format == morvane::Format::jpeg || format == morvane::Format::webp || format == morvane::Format::heic ||
        format == morvane::Format::avif)
      read_pictures(format, bytes, true);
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
