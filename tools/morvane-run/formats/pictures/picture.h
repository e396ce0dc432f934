// The picture model shared by the picture formats: RGBA samples of 8 or 16
// bits with the metadata the file carries, and the interfaces of a reader
// and a writer that go a few rows at a time. The formats' readers and
// writers (png.h, jpeg.h) are chosen in registry.h.
//
// Errors: readers and writers throw std::runtime_error with the reason and
// without a file name, which the job adds.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/colour/video_format.h"

namespace morvane {

// Pixel density: JFIF's units (0 aspect ratio only, 1 per inch, 2 per cm)
// and PNG's (3 per metre, 0 aspect ratio only).
struct Density {
  enum Unit : uint8_t { aspect = 0, per_inch = 1, per_cm = 2, per_metre = 3 };
  Unit unit = aspect;
  uint32_t x = 1, y = 1;
};

struct PngText {
  int type;  // SPNG_TEXT, SPNG_ZTXT or SPNG_ITXT
  std::string keyword, text, language, translated;
  bool compressed = false;  // iTXt only
};

// An ancillary PNG chunk unknown to morvane-run that PNG's rules let an
// editor copy whatever it did to the pixels (its type's last letter is
// lowercase).
struct PngChunk {
  std::array<char, 4> type;
  std::string data;
  int location;  // libspng's: before PLTE, before IDAT or after it
};

// What a picture carries besides its pixels. The pixels are tinted as
// stored: the profile and the orientation are kept, not applied.
struct Metadata {
  std::string exif;  // TIFF structure, without JPEG's "Exif\0\0"
  std::string icc, icc_name;
  std::string xmp;                    // the packet
  std::string photoshop;              // JPEG APP13 resources: IPTC lives there
  std::vector<std::string> comments;  // JPEG COM, PNG "Comment" text
  std::optional<Density> density;
  // PNG's own chunks, kept PNG to PNG
  std::vector<PngText> text;
  std::optional<uint32_t> gamma;                // gAMA, 100000 x gamma
  std::optional<std::array<uint32_t, 8>> chrm;  // cHRM: white, red, green, blue x and y
  std::optional<uint8_t> srgb;                  // sRGB rendering intent
  std::optional<std::array<uint16_t, 6>> time;  // tIME: year, month, day, hour, minute, second
  std::optional<std::array<uint16_t, 3>> background;  // bKGD as RGB samples of the picture's depth
  std::optional<std::array<int32_t, 3>> offset;       // oFFs: x, y, unit
  std::vector<PngChunk> chunks;                       // unknown chunks safe to copy
  std::vector<std::string> not_kept;                  // chunks no output keeps, each with its reason
};

struct Image {
  int32_t width = 0, height = 0;
  int depth = 8;           // bits per sample: 8 or 16
  bool has_alpha = false;  // passed through unchanged
  std::vector<uint16_t> rgba;  // width * height * 4 samples
  Metadata meta;
};

// The largest picture a reader decodes, in pixels, unless the user sets
// another (--max-megapixels, MORVANE_MAX_MEGAPIXELS): a header may claim
// thousands of pixels a side from a few hundred bytes (an arithmetic-coded
// JPEG has no floor to check the claim against), and some pictures are held
// whole, or their coefficients are (a progressive JPEG). The largest picture
// a camera takes (some 150 megapixels) passes. 0: no limit.
inline constexpr int64_t default_max_pixels = 256'000'000;
// An EXIF thumbnail is small by definition: past this it is dropped unread.
inline constexpr int64_t thumbnail_max_pixels = 4'000'000;

// A picture whose header claims more pixels than the limit, refused before
// anything of its size is allocated.
struct PictureTooLarge : std::runtime_error {
  PictureTooLarge(int64_t width, int64_t height, int64_t limit);
  int64_t width, height, limit;
};
// The one check every reader makes of a header's size, before it allocates
// by it: throws PictureTooLarge past `max_pixels` (0: no limit).
void check_claimed_size(int64_t width, int64_t height, int64_t max_pixels);
// A limit as the user gives it, in megapixels: a positive number, or
// "unlimited" (or 0); nullopt for anything else.
std::optional<int64_t> parse_megapixels(const std::string &text);

// Where a picture is read from: a whole file in memory, or a regular file
// read as it is decoded, whose size says how much picture it can hold; and
// the most pixels its header may claim.
struct PictureSource {
  const std::string *bytes = nullptr;  // either this
  FILE *file = nullptr;                // or this, at its start
  int64_t size = 0;                    // of the file
  int64_t max_pixels = default_max_pixels;
};


// A picture read a few rows at a time, top to bottom, so that only the rows
// in flight are in memory.
class PictureReader {
 public:
  virtual ~PictureReader() = default;
  // The picture without its pixels: size, samples, and the metadata that
  // comes before the pixels in the file.
  const Image &header() const { return header_; }
  // A PNG may keep text or a time after its pixels: the header's metadata
  // is the whole of it only when this is false.
  bool metadata_follows() const { return metadata_follows_; }
  // What the reader skipped of the file, for warnings.
  const std::vector<std::string> &warnings() const { return warnings_; }
  // A JPEG's quality, estimated from its tables; 0 for other formats.
  int jpeg_quality() const { return jpeg_quality_; }
  // A JPEG coded in progressive scans.
  bool jpeg_progressive() const { return jpeg_progressive_; }
  // The next `rows` rows, width * 4 samples each.
  virtual void read_rows(uint16_t *rgba, int32_t rows) = 0;
  // After the last row: the metadata of the whole file.
  virtual Metadata finish() = 0;

  // A reader opened for planes, of a file that stores its pixels so (a
  // JPEG's YCbCr), gives them as they are: this is their format, and
  // read_planes() takes the place of read_rows(). Otherwise nothing.
  const std::optional<VideoFormat> &planes() const { return planes_; }
  // The next `rows` rows: luma rows, and the chroma rows they begin; each
  // call but the last starts on a chroma row.
  virtual void read_planes(const FrameView &to, int32_t rows);

 protected:
  std::optional<VideoFormat> planes_;
  Image header_;
  bool metadata_follows_ = false;
  std::vector<std::string> warnings_;
  int jpeg_quality_ = 0;
  bool jpeg_progressive_ = false;
};

// Where an encoder's bytes go as it makes them; may throw.
using ByteSink = std::function<void(const unsigned char *bytes, size_t size)>;
ByteSink append_to(std::string &out);

// A picture written a few rows at a time: the header's metadata first, what
// the format cannot hold of it named in `dropped`.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;
  virtual void write_rows(const uint16_t *rgba, int32_t rows) = 0;
  virtual void finish() = 0;  // after the last row

  // A writer made for planes (JPEG's YCbCr) takes them in place of RGBA
  // rows: their format, or nothing.
  const std::optional<VideoFormat> &planes() const { return planes_; }
  // As read_planes(): rows, and the chroma rows they begin.
  virtual void write_planes(const FrameView &from, int32_t rows);

 protected:
  std::optional<VideoFormat> planes_;
};

// The whole picture at once, in memory, through a reader.
Image read_whole(PictureReader &reader);

// "not enough memory for a WxH picture"
std::runtime_error out_of_memory(int64_t width, int64_t height);

}  // namespace morvane
