// A picture's bytes from a stream that cannot be read twice (a pipe), read
// up to the picture's own end (PNG's IEND, JPEG's EOI) and no further, so
// that whatever follows it is never held; and no more than a picture of
// the size its header claims can take, which is held to the limit on a
// picture's size first. Errors carry no file name.
#pragma once

#include <cstdint>
#include <string>

#include "system/input_file.h"

namespace morvane {

// The PNG from its signature on, through its IEND chunk. Throws
// PictureTooLarge for an IHDR past `max_pixels`, and where the chunks go on
// past what the picture can take. A stream that ends early gives what it
// held: the reader says what is wrong with it.
std::string read_png_stream(InputFile &in, int64_t max_pixels);

// The JPEG from its SOI on, through its EOI marker; the same limits by its
// SOF marker's size.
std::string read_jpeg_stream(InputFile &in, int64_t max_pixels);

// The whole stream, for the formats whose libraries take a file whole and
// whose end their first bytes do not tell (WebP, TIFF, HEIF): no more than
// the largest picture `max_pixels` allows may hold (0: no limit).
std::string read_whole_stream(InputFile &in, int64_t max_pixels);

// What a picture of width x height may hold in all: its samples raw twice
// over (no coding makes more of them), and room for 256 MB of metadata
// (a PNG keeps 16 MB of it, but may carry more, which it skips).
uint64_t most_bytes(uint64_t width, uint64_t height);

}  // namespace morvane
