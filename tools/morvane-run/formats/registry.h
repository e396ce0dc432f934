// The formats morvane-run knows, in one place: a kind told from a file's
// first bytes, from a name's extension and from --format, and the readers
// and writers of the picture formats chosen by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/pictures/jpeg.h"
#include "formats/pictures/picture.h"
#include "system/input_file.h"

namespace morvane {

// heic and avif: HEIF files of HEVC or AV1 pictures, both read and written
// through libheif. video: a container FFmpeg's libraries read or write (mp4, mkv, ...).
enum class Format { png, jpeg, webp, tiff, heic, avif, y4m, video };

// The picture formats and YUV4MPEG2 by their signatures (a HEIF by the
// brands of its ftyp box); anything else is left to FFmpeg's libraries as video.
Format format_of_bytes(std::span<const unsigned char> head);
// The format a file's name says, in any case: .png, .jpg, .jpeg, .webp,
// .tif, .tiff, .heic, .heif, .avif, .y4m or a container FFmpeg writes.
std::optional<Format> format_of_name(const std::string &path);
// Whether a file found in a folder is one a batch takes, by its name: a
// picture format's (.png, .jpg, .webp, .tif, .heic, .avif ...), .y4m, or a
// video file's (video_file_name), in any case.
bool picture_or_video_name(const std::string &path);
// A value of --format: a picture format by its name or extension, y4m, or
// a video container by its muxer's name or its extension (matroska or mkv,
// mp4, nut, mpegts or ts ...).
std::optional<Format> format_of_option(const std::string &value);
// Every value --format takes, for telling a mistyped one what was meant.
std::vector<std::string> format_names();
// "png, jpeg, webp, tiff, heic, avif, y4m or a video container (...)", for messages.
const char *format_options();
// "PNG", "JPEG", "WebP", "TIFF", "HEIC", "AVIF", "YUV4MPEG2", "video".
const char *format_title(Format format);
// The title after its article: "a PNG", "an AVIF".
std::string a_format(Format format);
bool is_picture(Format format);
// A picture format's media type ("image/png" ...), the extension its
// files take (".png", ".jpg", ".webp", ".tif", ".heic", ".avif") and its
// --format name ("png", "jpeg" ...).
const char *format_mime(Format format);
const char *format_extension(Format format);
const char *format_name(Format format);
// "PNG, JPEG, WebP, TIFF, HEIC or AVIF", for messages that name what would work.
const char *picture_titles();
// ".png, .jpg, .webp, .tif, .heic or .avif"
const char *picture_extensions();
// Whether a file of several pictures of `in` (a TIFF's pages, an
// animation's frames, a HEIF's images) goes to `out` whole: TIFF to TIFF,
// WebP to WebP, HEIC and AVIF to either.
bool holds_pages_of(Format out, Format in);
// What the pictures of a file of `in` are called ("pages", "frames",
// "images"), and the outputs that hold them all (".tif", ".webp", ".heic or .avif").
const char *pages_word(Format in);
const char *pages_outputs(Format in);
// The picture formats read and written, in the order messages name them.
std::vector<Format> picture_formats();

// The picture's reader; `format` is a picture format, as told from its bytes.
// `planes` asks for the YCbCr planes as stored (PictureReader::planes()) of
// the formats that store them (JPEG, lossy WebP, HEIF), `alpha_planes` for
// a HEIF's alpha beside them (for a HEIF writer).
std::unique_ptr<PictureReader> open_reader(Format format, const PictureSource &source, bool planes = false,
                                           bool alpha_planes = false);
// How a picture is written: the JPEG settings, whose quality WebP, HEIC
// and AVIF take too, the threads the encoder may use (PNG's deflate, the
// codecs'; the file is the same for any number), whether a writer takes
// YCbCr planes where it can (PictureWriter::planes()), and whether
// --quality asked for lossy coding of a picture that was lossless.
struct WriteOptions {
  JpegOptions jpeg;
  int threads = 1;
  bool planes = false;
  bool lossy = false;
  const RandomAccess *file = nullptr;  // the output, where it is a file the writer may seek in (CodedOptions::file)
};

// The picture's writer; what the format cannot hold of the header's
// metadata is named in `dropped`.
std::unique_ptr<PictureWriter> picture_writer(Format format, const Image &header, const WriteOptions &options,
                                              ByteSink sink, std::vector<std::string> &dropped);

// A picture's bytes from a stream read once (a pipe), up to its end and
// no more than its claimed size can take (picture_stream.h); the size is
// held to `max_pixels`.
std::string read_picture_stream(InputFile &in, Format format, int64_t max_pixels);

// Whole pictures in memory (the first of a file of several), through the
// same readers and writers. Throws "not a picture file" naming the formats
// for anything else; `jpeg_quality`, where given, is set to a JPEG's
// estimated quality (0 for the other formats). A header
// past `max_pixels` is refused (PictureTooLarge) before anything of its size is allocated.
Image decode_picture(const std::string &bytes, int *jpeg_quality = nullptr, int64_t max_pixels = default_max_pixels);
std::string encode_picture(const Image &image, Format format, const JpegOptions &jpeg = {},
                           std::vector<std::string> *dropped = nullptr);
inline std::string encode_png(const Image &image) { return encode_picture(image, Format::png); }
inline std::string encode_jpeg(const Image &image, const JpegOptions &options) {
  return encode_picture(image, Format::jpeg, options);
}

}  // namespace morvane
