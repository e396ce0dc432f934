#include "formats/registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "formats/video/ffmpeg_muxer.h"
#include "formats/pictures/picture_stream.h"
#include "formats/pictures/png.h"

namespace morvane {
namespace {

struct Known {
  Format format;
  const char *title;
  std::string_view signature;            // the first bytes of such a file
  std::array<const char *, 2> names;  // for --format and as extensions
};

using namespace std::string_view_literals;
const Known known[] = {
    {Format::png, "PNG", "\x89PNG\r\n\x1A\n"sv, {"png", nullptr}},
    {Format::jpeg, "JPEG", "\xFF\xD8\xFF"sv, {"jpeg", "jpg"}},
    {Format::y4m, "YUV4MPEG2", "YUV4MPEG"sv, {"y4m", nullptr}},  // the reader checks the rest
    {Format::video, "video", {}, {nullptr, nullptr}},
};

const Known &of(Format f) { return *std::find_if(std::begin(known), std::end(known), [f](const Known &k) { return k.format == f; }); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<Format> by_name(const std::string &name) {
  for (const Known &k : known)
    for (const char *n : k.names)
      if (n && name == n) return k.format;
  return std::nullopt;
}

}  // namespace

Format format_of_bytes(std::span<const unsigned char> head) {
  const std::string_view bytes(reinterpret_cast<const char *>(head.data()), head.size());
  for (const Known &k : known)
    if (!k.signature.empty() && bytes.substr(0, k.signature.size()) == k.signature) return k.format;
  return Format::video;
}

std::optional<Format> format_of_name(const std::string &path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  if (ext.size() > 1)
    if (const std::optional<Format> f = by_name(ext.substr(1))) return f;
  if (video_container_name(path)) return Format::video;
  return std::nullopt;
}

bool picture_or_video_name(const std::string &path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  return (ext.size() > 1 && by_name(ext.substr(1))) || video_file_name(path);
}

std::optional<Format> format_of_option(const std::string &value) {
  const std::optional<Format> f = by_name(lower(value));
  if (f) return f == Format::video ? std::nullopt : f;
  if (container_named(lower(value))) return Format::video;
  return std::nullopt;
}

std::vector<std::string> format_names() {
  std::vector<std::string> names = video_container_names();
  for (const Known &k : known)
    for (const char *n : k.names)
      if (n) names.push_back(n);
  return names;
}

const char *format_options() { return "png, jpeg, y4m or a video container (mkv, mp4, mov, webm, nut, ts ...)"; }

const char *format_title(Format format) { return of(format).title; }

bool is_picture(Format format) { return format == Format::png || format == Format::jpeg; }

std::string format_name(Format format) {
  const char *name = of(format).names[0];
  return name ? name : "";
}

std::string format_extension(Format format) {
  if (format == Format::jpeg) return "jpg";  // as cameras name them
  return format_name(format);
}

std::vector<Format> picture_formats() {
  std::vector<Format> formats;
  for (const Known &k : known)
    if (is_picture(k.format)) formats.push_back(k.format);
  return formats;
}

std::string picture_titles() {
  const std::vector<Format> formats = picture_formats();
  std::string text;
  for (size_t i = 0; i < formats.size(); i++)
    text += std::string(i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ") + format_title(formats[i]);
  return text;
}

std::unique_ptr<PictureReader> open_reader(Format format, const PictureSource &source, bool planes) {
  if (format == Format::png) return open_png(source);
  if (format == Format::jpeg) return open_jpeg(source, planes);
  throw std::runtime_error("not a PNG or JPEG file");
}

std::unique_ptr<PictureWriter> picture_writer(Format format, const Image &header, const WriteOptions &options,
                                              ByteSink sink, std::vector<std::string> &dropped) {
  if (format == Format::png) return png_writer(header, std::move(sink), dropped, options.threads);
  if (format == Format::jpeg) return jpeg_writer(header, options.jpeg, std::move(sink), dropped, options.planes);
  throw std::logic_error("picture_writer: not a picture format");
}

std::string read_picture_stream(InputFile &in, Format format, int64_t max_pixels) {
  if (format == Format::png) return read_png_stream(in, max_pixels);
  if (format == Format::jpeg) return read_jpeg_stream(in, max_pixels);
  throw std::runtime_error("not a PNG or JPEG file");
}

Image decode_picture(const std::string &bytes, int *jpeg_quality, int64_t max_pixels) {
  const auto *head = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::unique_ptr<PictureReader> reader =
      open_reader(format_of_bytes({head, bytes.size()}), {&bytes, nullptr, int64_t(bytes.size()), max_pixels});
  if (jpeg_quality) *jpeg_quality = reader->jpeg_quality();
  return read_whole(*reader);
}

std::string encode_picture(const Image &image, Format format, const JpegOptions &jpeg, std::vector<std::string> *dropped) {
  std::string out;
  std::vector<std::string> lost;
  const std::unique_ptr<PictureWriter> writer = picture_writer(format, image, {jpeg}, append_to(out), lost);
  writer->write_rows(image.rgba.data(), image.height);
  writer->finish();
  if (dropped) *dropped = lost;
  return out;
}

}  // namespace morvane
