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

// A frame of an animation: where it lies on the canvas and how it is shown.
struct AnimationFrame {
  int32_t x = 0, y = 0;   // its place on the canvas
  int32_t duration = 0;   // milliseconds
  bool blend = true;      // alpha-blended onto the canvas, else it replaces what it covers
  bool dispose = false;   // its rectangle cleared to the background once it has been shown
};

// What an animation says of itself, on its first frame.
struct Animation {
  int32_t width = 0, height = 0;  // the canvas
  std::array<uint8_t, 4> background{255, 255, 255, 255};  // RGBA: a colour of the picture, tinted
  int loops = 0;                  // 0: forever
};

// A chunk of a RIFF (WebP) file that morvane-run does not know, which the
// format asks writers to keep.
struct RiffChunk {
  std::array<char, 4> type;
  std::string data;
};

struct Image;

// A TIFF tag kept TIFF to TIFF, or made from an EXIF and into one: its IFD
// (the page's own, its EXIF IFD or its GPS IFD), number, TIFF type and
// values, as libtiff gives them.
struct TiffTag {
  enum Ifd : uint8_t { main, exif, gps };
  Ifd ifd = main;
  uint16_t tag = 0;
  uint16_t type = 0;
  std::string bytes;            // ASCII (without its NUL), BYTE, SBYTE, UNDEFINED: as stored
  std::vector<double> numbers;  // the other types, a value each
};

// How a TIFF page is laid out and coded, kept TIFF to TIFF.
struct TiffCoding {
  uint16_t compression = 1, predictor = 1;
  bool big_endian = false, big_tiff = false;
  uint32_t tile_width = 0, tile_height = 0;  // 0: strips
  uint32_t rows_per_strip = 0;
  uint16_t alpha = 2;                        // its alpha's ExtraSamples: 0 unspecified, 1 associated, 2 unassociated
  uint32_t subfile_type = 0;                 // NewSubfileType: a reduced picture, a page
};

// A HEIF's colour record: the code points of ITU-T H.273.
struct Nclx {
  uint16_t primaries = 1, transfer = 13, matrix = 6;  // BT.709 primaries, sRGB's curve, BT.601 matrix
  bool full_range = true;
};

// A metadata item of a HEIF other than its EXIF and XMP, kept HEIF to HEIF.
struct HeifBlock {
  std::string type, content_type, data;
};

// A HEIF picture's own: how it is coded, kept HEIF to HEIF, and what it
// carries besides the metadata all formats share.
struct HeifImage {
  // 0 where the picture was not a HEIF's, to be written as the writer chooses
  int bits = 0;                    // of luma: 8, 10 or 12
  int chroma = 0;                  // 420, 422, 444, or 400 (monochrome)
  std::optional<Nclx> nclx;        // its colour record, where it has one
  int orientation = 1;             // its irot and imir as an EXIF orientation: kept, not applied
  bool primary = true;             // the file's primary picture
  bool alpha_plane = false;        // its alpha read as a plane beside its YCbCr (PictureReader::alpha_plane())
  bool premultiplied = false;      // its colours stored multiplied by alpha: read as they are, stored so again
  std::vector<HeifBlock> blocks;
  std::vector<Image> thumbnails;   // decoded, each with its own orientation; tinted as the EXIF one is
};

// What a picture carries besides its pixels. The pixels are tinted as
// stored: the profile and the orientation are kept, not applied.
struct Metadata {
  std::string exif;  // TIFF structure, without JPEG's "Exif\0\0"
  std::string icc, icc_name;
  std::string xmp;                    // the packet
  std::vector<std::string> xmp_extension;  // a JPEG's extended XMP markers as they are: digest, length, offset, part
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
  // WebP's own
  std::optional<Animation> animation;  // the file's, on its first frame
  std::optional<AnimationFrame> frame;  // each frame's
  std::vector<RiffChunk> riff_chunks;   // unknown chunks, kept WebP to WebP
  std::optional<HeifImage> heif;        // a HEIF's
  // TIFF's own
  std::vector<TiffTag> tiff_tags;      // the page's metadata tags, its EXIF and GPS IFDs' (the EXIF above too)
  std::optional<TiffCoding> tiff;
  std::string iptc;                    // IPTC-NAA records as TIFF keeps them (RichTIFFIPTC)
};

struct Image {
  int32_t width = 0, height = 0;
  int depth = 8;           // bits per sample: 8 or 16
  bool has_alpha = false;  // passed through unchanged
  std::vector<uint16_t> rgba;  // width * height * 4 samples
  Metadata meta;
  // Coded losslessly (PNG, a lossless WebP): written so again by a format
  // that can, unless --quality asks for lossy coding.
  bool lossless = false;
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

// Bytes of a source at an offset, without moving a file's own position:
// fewer than asked only at the end.
size_t read_at(const PictureSource &source, uint64_t offset, void *to, size_t size);
// The whole of a source, for the formats whose libraries want it so (WebP).
std::string read_source(const PictureSource &source);

// A picture's alpha, whole, as a format stores it beside its YCbCr planes:
// samples of `bits` bits, 1 byte each up to 8 bits, else 2 in the host's order.
struct AlphaPlane {
  const uint8_t *data = nullptr;
  ptrdiff_t stride = 0;
  int32_t width = 0, height = 0;
  int bits = 8;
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
  // The pictures the file holds (the pages of a TIFF, the frames of an
  // animation, the images of a HEIF), and the one being read, from 0.
  int pages() const { return pages_; }
  int page() const { return page_; }
  // After finish(): on to the next picture, whose header() it is then;
  // false after the last.
  virtual bool next_page() { return false; }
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
  // A reader of planes whose picture has alpha (a HEIF's) gives it whole,
  // as stored, for a writer of planes to take (PictureWriter::take_alpha).
  virtual const AlphaPlane *alpha_plane() const { return nullptr; }

 protected:
  std::optional<VideoFormat> planes_;
  Image header_;
  bool metadata_follows_ = false;
  std::vector<std::string> warnings_;
  int jpeg_quality_ = 0;
  bool jpeg_progressive_ = false;
  int pages_ = 1, page_ = 0;
};

// An output a writer may seek in and read back (a regular file as it is
// written), for a format whose library goes back in what it wrote (TIFF):
// each returns -1 (seek) or fewer bytes (read) where it cannot.
struct RandomAccess {
  std::function<void(const void *bytes, size_t size)> write;
  std::function<int64_t(int64_t offset, int whence)> seek;
  std::function<size_t(void *to, size_t size)> read;
};

// How the formats with codecs of their own are written (WebP, TIFF, HEIC,
// AVIF): the quality of lossy coding, whether --quality asked for lossy
// coding of a picture that was lossless, the threads the codec may use,
// whether the writer takes YCbCr planes where the codec stores them, and
// the output as a file, where it is one.
struct CodedOptions {
  int quality = 90;
  bool lossy = false;
  int threads = 1;
  bool planes = false;
  int subsampling = 420;  // of chroma, where the picture had none of its own: 420, 422 or 444
  const RandomAccess *file = nullptr;  // else the sink alone
};

// What of the metadata an output format holds, for naming the rest.
enum Holds : unsigned {
  holds_exif = 1u << 0,
  holds_icc = 1u << 1,
  holds_xmp = 1u << 2,
  holds_iptc = 1u << 3,      // Metadata::photoshop
  holds_comments = 1u << 4,
  holds_density = 1u << 5,
  holds_png = 1u << 6,       // PNG's own chunks
  holds_webp = 1u << 7,      // animation and unknown RIFF chunks
  holds_heif = 1u << 8,      // a HEIF's thumbnails, colour record and other metadata items
  holds_xmp_extension = 1u << 9,  // JPEG's markers of extended XMP
};
// `m` without its metadata (--strip): what describes the pictures stays (an
// animation's frames and timing, a HEIF's coding, colour record and
// transforms, a TIFF's coding), everything else goes.
void strip_metadata(Metadata &m);

// Each item of `m` that an output holding `holds` cannot keep, named in `dropped`.
void name_not_held(const Metadata &m, unsigned holds, std::vector<std::string> &dropped);

// Where an encoder's bytes go as it makes them; may throw.
using ByteSink = std::function<void(const unsigned char *bytes, size_t size)>;
ByteSink append_to(std::string &out);

// A picture written a few rows at a time: the header's metadata first, what
// the format cannot hold of it named in `dropped`.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;
  virtual void write_rows(const uint16_t *rgba, int32_t rows) = 0;
  virtual void finish() = 0;  // after the last row of the last picture
  // A format that holds several pictures: the picture before ends, the
  // next, of this header, begins (its metadata first, what it cannot hold
  // named in the writer's `dropped`).
  virtual void next_page(const Image &header);

  // A writer made for planes (JPEG's YCbCr) takes them in place of RGBA
  // rows: their format, or nothing.
  const std::optional<VideoFormat> &planes() const { return planes_; }
  // As read_planes(): rows, and the chroma rows they begin.
  virtual void write_planes(const FrameView &from, int32_t rows);
  // A writer of planes for a picture with alpha takes the reader's
  // alpha_plane() before the first row; false where it cannot.
  virtual bool take_alpha(const AlphaPlane &) { return false; }

 protected:
  std::optional<VideoFormat> planes_;
};

// The whole picture at once, in memory, through a reader.
Image read_whole(PictureReader &reader);

// "not enough memory for a WxH picture"
std::runtime_error out_of_memory(int64_t width, int64_t height);

}  // namespace morvane
