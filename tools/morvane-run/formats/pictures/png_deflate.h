// A PNG's image data made on every core. The rows are filtered as they come
// (UP on every row but the first) and cut into blocks of whole rows, a
// quarter of a megabyte or so; each block is deflated on a thread of its own,
// as pigz does, with the 32 KB before it as its dictionary, and ends on a
// byte boundary (a sync flush), the last one finished. The blocks join into
// one zlib stream: its header comes from zlib with the first block, its
// Adler-32, combined from the blocks' own, follows the last. Block edges
// depend on the row size alone, so the file is the same whatever the
// number of threads.
//
// libspng cannot take image data that is already compressed, so the stream
// is framed here as IDAT chunks, and the file closed with IEND, by libpng's
// png_write_chunk, with the chunks the input kept after its image data;
// the signature and every chunk before the image data are libspng's (png.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/pictures/picture.h"

namespace morvane {

class PngImageData {
 public:
  // `rows` rows of `row_bytes` bytes each; `threads` deflate at once (1:
  // on the calling thread). `sink` gets the IDAT chunks and IEND, always
  // on the thread that calls add_row() and finish().
  PngImageData(size_t row_bytes, int32_t rows, int level, int threads, ByteSink sink);
  ~PngImageData();
  PngImageData(const PngImageData &) = delete;
  PngImageData &operator=(const PngImageData &) = delete;

  // Room for the next row as the PNG stores it (samples big-endian);
  // add_row() takes it.
  uint8_t *row() { return raw_.data(); }
  void add_row();
  // After the last row: the rest of the stream, the chunks that come after
  // the image data (copied from the input), and IEND.
  void finish(const std::vector<PngChunk> &after = {});

 private:
  class Deflate;
  class Chunks;
  std::vector<uint8_t> raw_, prior_;  // this row as it is, the one before
  int32_t rows_, added_ = 0;
  std::unique_ptr<Chunks> chunks_;
  std::unique_ptr<Deflate> deflate_;
};

// The deflate level PNGs are written at: on noisy pictures three to four
// times as fast as level 6 (whose lazy matching searches long for little),
// files from 15 % smaller to 7 % larger.
inline constexpr int png_deflate_level = 4;

}  // namespace morvane
