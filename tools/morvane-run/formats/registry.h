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

// video: a container FFmpeg's libraries read or write (mp4, mkv, ...).
enum class Format { png, jpeg, y4m, video };

// PNG, JPEG or YUV4MPEG2 by their signatures; anything else is left to
// FFmpeg's libraries as video.
Format format_of_bytes(std::span<const unsigned char> head);
// The format a file's name says, in any case: .png, .jpg, .jpeg, .y4m or a
// container FFmpeg writes.
std::optional<Format> format_of_name(const std::string &path);
// Whether a file found in a folder is one a batch takes, by its name: .png,
// .jpg, .jpeg, .y4m, or a video file's (video_file_name), in any case.
bool picture_or_video_name(const std::string &path);
// A value of --format: png, jpeg (or jpg), y4m, or a video container by
// its muxer's name or its extension (matroska or mkv, mp4, nut, mpegts or ts ...).
std::optional<Format> format_of_option(const std::string &value);
// Every value --format takes, for telling a mistyped one what was meant.
std::vector<std::string> format_names();
// "png, jpeg, y4m or a video container (...)", for messages.
const char *format_options();
// "PNG", "JPEG", "YUV4MPEG2", "video".
const char *format_title(Format format);
bool is_picture(Format format);
// The format's name for --format ("png", "jpeg", "y4m"); empty for video,
// whose containers have names of their own.
std::string format_name(Format format);
// The name a new file of the format ends in, without the dot ("png",
// "jpg", "y4m"); empty for video.
std::string format_extension(Format format);
// The picture formats read and written, and their titles: "PNG or JPEG".
std::vector<Format> picture_formats();
std::string picture_titles();

// The picture's reader; `format` is PNG or JPEG, as told from its bytes.
// `planes` asks for a JPEG's YCbCr planes as stored (PictureReader::planes()).
std::unique_ptr<PictureReader> open_reader(Format format, const PictureSource &source, bool planes = false);
// How a picture is written: the JPEG settings, the threads the encoder may
// use (PNG's deflate; the file is the same for any number), and whether a
// JPEG is written from YCbCr planes (PictureWriter::planes()).
struct WriteOptions {
  JpegOptions jpeg;
  int threads = 1;
  bool planes = false;
};

// The picture's writer, PNG or JPEG; what the format cannot hold of the
// header's metadata is named in `dropped`.
std::unique_ptr<PictureWriter> picture_writer(Format format, const Image &header, const WriteOptions &options,
                                              ByteSink sink, std::vector<std::string> &dropped);

// A picture's bytes from a stream read once (a pipe), up to its end and
// no more than its claimed size can take (picture_stream.h); the size is
// held to `max_pixels`.
std::string read_picture_stream(InputFile &in, Format format, int64_t max_pixels);

// Whole pictures in memory, through the same readers and writers. Throws
// "not a PNG or JPEG file" for anything else; `jpeg_quality`, where
// given, is set to a JPEG's estimated quality (0 for a PNG). A header
// past `max_pixels` is refused (PictureTooLarge) before anything of its size is allocated.
Image decode_picture(const std::string &bytes, int *jpeg_quality = nullptr, int64_t max_pixels = default_max_pixels);
std::string encode_picture(const Image &image, Format format, const JpegOptions &jpeg = {},
                           std::vector<std::string> *dropped = nullptr);
inline std::string encode_png(const Image &image) { return encode_picture(image, Format::png); }
inline std::string encode_jpeg(const Image &image, const JpegOptions &options) {
  return encode_picture(image, Format::jpeg, options);
}

}  // namespace morvane
