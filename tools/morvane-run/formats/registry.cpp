/*
 * Tells a file's format from its first bytes, its name or a --format value, and picks the picture
 * reader or writer for it. One table, `known`, joins signatures, names, titles and extensions, and
 * most lookups walk it or fetch a row through of(). What matches no signature counts as video,
 * which the picture functions then refuse by throwing. decode_picture and encode_picture chain
 * these steps for pictures held in memory. The table is constant, so calls share no changing
 * state.
 */
#include "formats/registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "formats/video/ffmpeg_muxer.h"
#include "formats/pictures/picture_stream.h"
#include "formats/pictures/heif.h"
#include "formats/pictures/png.h"
#include "formats/pictures/tiff.h"
#include "formats/pictures/webp.h"
#include "formats/video/ffmpeg_muxer.h"

namespace morvane {
namespace {

using namespace std::string_view_literals;

// Input shorter than the signature is no match: substr cuts to what is there and the comparison
// fails on length.
bool starts(std::string_view bytes, std::string_view signature) { return bytes.substr(0, signature.size()) == signature; }

// The bytes at `at`, fewer at the end, none past it.
std::string_view bytes_at(std::string_view bytes, size_t at, size_t n) { return at < bytes.size() ? bytes.substr(at, n) : std::string_view(); }

// RIFF also opens WAV and AVI files, so the form type at byte 8 decides; bytes 4 to 7 hold a size
// and are skipped.
bool is_webp(std::string_view b) { return starts(b, "RIFF"sv) && bytes_at(b, 8, 4) == "WEBP"sv; }

// Little- and big-endian, classic and BigTIFF.
bool is_tiff(std::string_view b) {
  // The sv suffix keeps the NUL bytes. As a plain C string "MM\0*" would end after MM, and any
  // file starting with those two letters would pass as TIFF.
  return starts(b, "II*\0"sv) || starts(b, "MM\0*"sv) || starts(b, "II+\0"sv) || starts(b, "MM\0+"sv);
}

// A HEIF's ftyp box: its major brand, else the compatible brands in the
// head. mif1 and msf1 alone say HEIF without the codec: HEIC then.
std::optional<Format> heif_kind(std::string_view b) {
  // Twelve bytes are a box size, "ftyp" and the major brand; the substr(8, 4) calls below rely on
  // this check.
  if (b.size() < 12 || bytes_at(b, 4, 4) != "ftyp"sv) return std::nullopt;
  auto brand = [](std::string_view v) -> std::optional<Format> {
    if (v == "avif"sv || v == "avis"sv) return Format::avif;
    for (std::string_view h : {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv})
      if (v == h) return Format::heic;
    return std::nullopt;
  };
  if (const auto f = brand(b.substr(8, 4))) return f;
  // Compatible brands start at 16, after the four-byte minor version at 12. With major mif1 and
  // then mif1, avif, the brand at 16 gives nothing and the one at 20 gives avif.
  for (size_t at = 16; at + 4 <= b.size(); at += 4)
    if (const auto f = brand(b.substr(at, 4))) return f;
  // Must stay after the loop: tested earlier, a mif1 file listing avif would be taken for HEIC.
  if (b.substr(8, 4) == "mif1"sv || b.substr(8, 4) == "msf1"sv) return Format::heic;
  return std::nullopt;
}

// An empty optional equals no Format, so bytes that are not HEIF give false here and in is_avif.
bool is_heic(std::string_view b) { return heif_kind(b) == Format::heic; }
bool is_avif(std::string_view b) { return heif_kind(b) == Format::avif; }
bool is_png(std::string_view b) { return starts(b, "\x89PNG\r\n\x1A\n"sv); }
bool is_jpeg(std::string_view b) { return starts(b, "\xFF\xD8\xFF"sv); }
bool is_y4m(std::string_view b) { return starts(b, "YUV4MPEG"sv); }  // the reader checks the rest

// One row per format. Unused name slots are null, and a null signature means the bytes cannot name
// the format, so loops over either must test for null.
struct Known {
  Format format;
  const char *title;
  bool (*signature)(std::string_view head);  // a file's first bytes say it is one
  std::array<const char *, 3> names;         // for --format and as extensions
  const char *extension, *mime;               // an output's
};

// Row order is what picture_formats() returns, and names[0] is what format_name() gives.
const Known known[] = {
    {Format::png, "PNG", is_png, {"png", nullptr, nullptr}, ".png", "image/png"},
    {Format::jpeg, "JPEG", is_jpeg, {"jpeg", "jpg", nullptr}, ".jpg", "image/jpeg"},
    {Format::webp, "WebP", is_webp, {"webp", nullptr, nullptr}, ".webp", "image/webp"},
    {Format::tiff, "TIFF", is_tiff, {"tiff", "tif", nullptr}, ".tif", "image/tiff"},
    {Format::heic, "HEIC", is_heic, {"heic", "heif", "hif"}, ".heic", "image/heic"},
    {Format::avif, "AVIF", is_avif, {"avif", nullptr, nullptr}, ".avif", "image/avif"},
    {Format::y4m, "YUV4MPEG2", is_y4m, {"y4m", nullptr, nullptr}, ".y4m", "video/x-yuv4mpeg"},
    {Format::video, "video", nullptr, {nullptr, nullptr, nullptr}, "", "video/x-matroska"},
};

// The search result is dereferenced unchecked, so each Format value must have a row in `known`.
const Known &of(Format f) { return *std::find_if(std::begin(known), std::end(known), [f](const Known &k) { return k.format == f; }); }

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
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

// Empty or unrecognised bytes end as video, so that answer means "not one of the others", not that
// a container was found.
Format format_of_bytes(std::span<const unsigned char> head) {
  const std::string_view bytes(reinterpret_cast<const char *>(head.data()), head.size());
  for (const Known &k : known)
    if (k.signature && k.signature(bytes)) return k.format;
  return Format::video;
}

std::optional<Format> format_of_name(const std::string &path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  // extension() keeps its dot: "scan.TIF" becomes ".tif", then "tif" for by_name. The size test
  // skips names with no extension or only a dot.
  if (ext.size() > 1)
    if (const std::optional<Format> f = by_name(ext.substr(1))) return f;
  if (video_container_name(path)) return Format::video;
  return std::nullopt;
}

bool picture_or_video_name(const std::string &path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  return (ext.size() > 1 && by_name(ext.substr(1))) || video_file_name(path);
}

// The value is matched whole, with no dot removed: "JPG" gives jpeg, while by_name does not know
// ".jpg".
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

// Written out by hand, as are picture_titles() and picture_extensions(), so a change to `known`
// must be repeated in them.
const char *format_options() {
  return "png, jpeg, webp, tiff, heic, avif, y4m or a video container (mkv, mp4, mov, webm, nut, ts ...)";
}

const char *format_title(Format format) { return of(format).title; }

// Only capital vowels count, which suits the titles in `known`: "an AVIF", but "a video".
std::string a_format(Format format) {
  const std::string title = format_title(format);
  return (std::string("AEIO").find(title[0]) != std::string::npos ? "an " : "a ") + title;
}

const char *format_mime(Format format) { return of(format).mime; }

const char *format_extension(Format format) { return of(format).extension; }

const char *format_name(Format format) { return of(format).names[0] ? of(format).names[0] : "video"; }

// Defined by exclusion: a new Format counts as a picture unless named here, and then needs cases
// in open_reader and picture_writer.
bool is_picture(Format format) { return format != Format::y4m && format != Format::video; }

std::vector<Format> picture_formats() {
  std::vector<Format> formats;
  for (const Known &k : known)
    if (is_picture(k.format)) formats.push_back(k.format);
  return formats;
}

const char *picture_titles() { return "PNG, JPEG, WebP, TIFF, HEIC or AVIF"; }

const char *picture_extensions() { return ".png, .jpg, .webp, .tif, .heic or .avif"; }

bool holds_pages_of(Format out, Format in) {
  const auto heif = [](Format f) { return f == Format::heic || f == Format::avif; };
  // The same format qualifies only if it can hold several pictures, so PNG to PNG is false.
  // Different formats qualify only between HEIC and AVIF.
  return out == in ? (in == Format::tiff || in == Format::webp || heif(in)) : heif(in) && heif(out);
}

const char *pages_word(Format in) {
  return in == Format::tiff ? "pages" : in == Format::webp ? "frames" : "images";
}

const char *pages_outputs(Format in) {
  return in == Format::tiff ? ".tif" : in == Format::webp ? ".webp" : ".heic or .avif";
}

// `planes` is passed on for JPEG, WebP and HEIF only, and `alpha_planes` for HEIF only; PNG and
// TIFF ignore both.
std::unique_ptr<PictureReader> open_reader(Format format, const PictureSource &source, bool planes, bool alpha_planes) {
  switch (format) {
    case Format::png: return open_png(source);
    case Format::jpeg: return open_jpeg(source, planes);
    case Format::webp: return open_webp(source, planes);
    case Format::tiff: return open_tiff(source);
    case Format::heic:
    case Format::avif: return open_heif(source, planes, alpha_planes);
    default: throw std::runtime_error(std::string("not a picture file (") + picture_titles() + ")");
  }
}

std::unique_ptr<PictureWriter> picture_writer(Format format, const Image &header, const WriteOptions &options,
                                              ByteSink sink, std::vector<std::string> &dropped) {
  // Filled by position, so the order must follow the fields of CodedOptions.
  const CodedOptions coded{options.jpeg.quality, options.lossy,           options.threads,
                           options.planes,       options.jpeg.subsampling, options.file};
  switch (format) {
    case Format::png: return png_writer(header, std::move(sink), dropped, options.threads);
    case Format::jpeg: return jpeg_writer(header, options.jpeg, std::move(sink), dropped, options.planes);
    case Format::webp: return webp_writer(header, coded, std::move(sink), dropped);
    case Format::tiff: return tiff_writer(header, coded, std::move(sink), dropped);
    case Format::heic: return heif_writer(header, coded, false, std::move(sink), dropped);
    case Format::avif: return heif_writer(header, coded, true, std::move(sink), dropped);
    // A logic_error, unlike open_reader's runtime_error, so a handler for runtime_error does not
    // catch it.
    default: throw std::logic_error("picture_writer: not a picture format");
  }
}

std::string read_picture_stream(InputFile &in, Format format, int64_t max_pixels) {
  if (format == Format::png) return read_png_stream(in, max_pixels);
  if (format == Format::jpeg) return read_jpeg_stream(in, max_pixels);
  // PNG and JPEG are pictures too, so their own stream readers must be tried before this.
  if (is_picture(format)) return read_whole_stream(in, max_pixels);
  throw std::runtime_error(std::string("not a picture file (") + picture_titles() + ")");
}

Image decode_picture(const std::string &bytes, int *jpeg_quality, int64_t max_pixels) {
  const auto *head = reinterpret_cast<const unsigned char *>(bytes.data());
  // The PictureSource is a temporary that ends with this statement, but `bytes` stays in place
  // until read_whole is done.
  const std::unique_ptr<PictureReader> reader =
      open_reader(format_of_bytes({head, bytes.size()}), {&bytes, nullptr, int64_t(bytes.size()), max_pixels});
  // Set before the pixels are read, so it is already changed if read_whole throws.
  if (jpeg_quality) *jpeg_quality = reader->jpeg_quality();
  return read_whole(*reader);
}

std::string encode_picture(const Image &image, Format format, const JpegOptions &jpeg, std::vector<std::string> *dropped) {
  std::string out;
  std::vector<std::string> lost;
  // Only the JPEG settings are given; the other options keep their defaults, such as one thread
  // and no planes.
  const std::unique_ptr<PictureWriter> writer = picture_writer(format, image, {jpeg}, append_to(out), lost);
  writer->write_rows(image.rgba.data(), image.height);
  // Has to precede the return, so that `out` holds whatever the writer adds at the end.
  writer->finish();
  // Replaces the caller's list instead of adding to it, and leaves it untouched if writing throws.
  if (dropped) *dropped = lost;
  return out;
}

}  // namespace morvane
