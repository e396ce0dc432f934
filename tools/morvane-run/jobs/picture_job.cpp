#include "jobs/picture_job.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "colour/scaler.h"
#include "formats/exif_thumbnail.h"
#include "formats/jpeg.h"
#include "hosting/filter_host.h"
#include "hosting/pipeline.h"
#include "hosting/tint.h"
#include "jobs/demo.h"
#include "system/output_file.h"

namespace morvane {
namespace {

// A named regular file is decoded as it is read; anything else is read whole first.
PictureSource source_of(InputFile &input, std::string &bytes, bool whole) {
  if (!whole && input.regular()) return {nullptr, input.regular_file(), input.size()};
  bytes = input.read_all();
  return {&bytes, nullptr, int64_t(bytes.size())};
}

// JPEG's sizes are 16-bit: a picture wider than that is refused before its
// pixels are decoded.
std::unique_ptr<PictureReader> open_for(Format in_format, const PictureSource &source, Format out_format,
                                        const std::string &out) {
  std::unique_ptr<PictureReader> reader = open_reader(in_format, source);
  const Image &h = reader->header();
  if (out_format == Format::jpeg && (h.width > jpeg_max_side || h.height > jpeg_max_side))
    throw std::runtime_error("a JPEG holds at most 65500x65500 pixels, not " + std::to_string(h.width) + "x" +
                             std::to_string(h.height) + " (" + display_name(out) + ")");
  return reader;
}

// The EXIF thumbnail through the plug-in as a picture of its own, written
// back; where that cannot be done safely it is dropped rather than left in
// the old colours.
void tint_thumbnail(FilterHost &host, std::string &exif, const Warn &note) {
  std::string why;
  try {
    const std::optional<std::string> jpeg = exif_thumbnail(exif);
    if (!jpeg) return;
    int quality = 0;
    Image thumbnail = decode_picture(*jpeg, &quality);
    tint_image(host, thumbnail);
    if (std::optional<std::string> tinted = with_exif_thumbnail(exif, thumbnail, quality)) {
      exif = std::move(*tinted);
      return;
    }
    why = "the tinted one does not fit without moving what Exiv2 cannot move safely";
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {
    why = e.what();
  }
  try {
    exif = without_exif_thumbnail(exif);
    note("EXIF thumbnail dropped rather than left in the old colours: " + why);
  } catch (const std::exception &e) {
    note("EXIF kept as it was, its thumbnail (if any) in the old colours: " + why + "; " + e.what());
  }
}

// tIME's fields: now, in UTC.
std::array<uint16_t, 6> utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  gmtime_r(&now, &t);
  return {uint16_t(t.tm_year + 1900), uint16_t(t.tm_mon + 1), uint16_t(t.tm_mday),
          uint16_t(t.tm_hour),        uint16_t(t.tm_min),     uint16_t(std::min(t.tm_sec, 60))};
}

void warn_dropped(const std::vector<std::string> &dropped, const std::string &out, Format format, const Warn &warn) {
  if (dropped.empty()) return;
  std::string list;
  for (const std::string &d : dropped) list += (list.empty() ? "" : ", ") + d;
  warn(display_name(out) + ": " + format_title(format) + " cannot hold, not kept: " + list);
}

void write_whole(const Image &image, const JpegOptions &jpeg, const std::string &out, Format format,
                 const JobOptions &options, const Warn &warn) {
  std::vector<std::string> dropped;
  std::string bytes;
  {
    Timings::Scope scope(options.timings, Timings::encode);
    bytes = named(display_name(out), [&] { return encode_picture(image, format, jpeg, &dropped); });
  }
  {
    Timings::Scope scope(options.timings, Timings::write);
    named(display_name(out), [&] { write_file(out, bytes); });
  }
  warn_dropped(dropped, out, format, warn);
}

}  // namespace

void tint_metadata(FilterHost &host, Metadata &meta, int depth, const Warn &note) {
  if (!meta.exif.empty()) tint_thumbnail(host, meta.exif, note);
  if (meta.background) {
    // a colour of the picture: tinted as a picture of one pixel
    Image pixel;
    pixel.width = pixel.height = 1;
    pixel.depth = depth;
    const auto &b = *meta.background;
    pixel.rgba = {b[0], b[1], b[2], uint16_t(depth == 16 ? 65535 : 255)};
    tint_image(host, pixel);
    meta.background = {pixel.rgba[0], pixel.rgba[1], pixel.rgba[2]};
  }
  if (meta.time) meta.time = utc_now();  // the time of the last change
  if (meta.not_kept.empty()) return;
  std::string list;
  for (const std::string &c : meta.not_kept) list += (list.empty() ? "" : ", ") + c;
  note("PNG chunks not kept: " + list);
}

namespace {

struct Strip {
  Image rows;  // a picture of the strip's rows, without metadata
  std::vector<YC_PIXEL> yc;
};

// About a quarter of a million pixels: a strip's samples and YC pixels stay
// in the cache between the stages, and a banded stage still has work for
// every thread.
int32_t strip_rows_for(int32_t width) { return std::max(8, (1 << 18) / std::max(width, 1)); }

// The picture through the plug-in as it is read: strips of rows are
// decoded, converted to YC, tinted by func_proc as pictures of their own,
// converted back and encoded, on three threads with a few strips in
// flight, so that memory grows with the width, not the area.
void tint_strips(FilterHost &host, PictureReader &reader, PictureWriter &writer, const std::string &in_name,
                 const std::string &out_name, Timings *t) {
  const Image &h = reader.header();
  const int32_t strip_rows = std::min(strip_rows_for(h.width), h.height);
  // Everything that may fail to allocate comes before the threads start.
  std::vector<std::unique_ptr<Strip>> strips;
  for (int i = 0; i < 6; i++) {
    auto s = std::make_unique<Strip>();
    s->rows.width = h.width;
    s->rows.depth = h.depth;
    s->rows.has_alpha = h.has_alpha;
    s->rows.rgba.resize(size_t(strip_rows) * h.width * 4);
    s->yc.resize(size_t(strip_rows) * h.width);
    strips.push_back(std::move(s));
  }
  int32_t y = 0;  // the next row to read
  run_pipeline<Strip>(
      std::move(strips),
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::decode);
        return named(in_name, [&] {
          if (y == h.height) {
            reader.finish();  // the rest of the file: a damaged end is an error too
            return false;
          }
          s.rows.height = std::min(strip_rows, h.height - y);
          reader.read_rows(s.rows.rgba.data(), s.rows.height);
          y += s.rows.height;
          return true;
        });
      },
      [&](Strip &s) { tint_rgba(host, {s.rows.rgba.data(), s.rows.width, s.rows.depth}, s.rows.height, s.yc.data(), t); },
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::encode);
        named(out_name, [&] { writer.write_rows(s.rows.rgba.data(), s.rows.height); });
      });
  Timings::Scope scope(t, Timings::encode);
  named(out_name, [&] { writer.finish(); });
}

Image read_whole_named(PictureReader &reader, const std::string &in_name, Timings *timings) {
  Timings::Scope scope(timings, Timings::decode);
  return named(in_name, [&] { return read_whole(reader); });
}

}  // namespace

// A named file is tinted as it is read, strip by strip; a PNG that keeps
// metadata after its pixels (which the output writes first), or a picture
// from a pipe, is held whole.
void run_picture(FilterHost &host, InputFile &input, Format in_format, const std::string &out, Format out_format,
                 const JobOptions &options, const Warn &warn) {
  const std::string &in_name = input.name(), out_name = display_name(out);
  std::string bytes;
  const PictureSource source = named(in_name, [&] { return source_of(input, bytes, false); });
  const std::unique_ptr<PictureReader> reader = named(in_name, [&] { return open_for(in_format, source, out_format, out); });
  const JpegOptions jpeg = jpeg_options(options, reader->jpeg_quality(), reader->jpeg_progressive());
  Image header = reader->header();
  for (const std::string &w : reader->warnings()) warn(in_name + ": " + w);
  if (options.strip) header.meta = {};
  try {
    const Warn note = [&](const std::string &message) { warn(out_name + ": " + message); };
    if (reader->metadata_follows() || !source.file) {
      Image image = read_whole_named(*reader, in_name, options.timings);
      if (options.strip) image.meta = {};
      tint_metadata(host, image.meta, image.depth, note);
      tint_image(host, image, options.timings);
      write_whole(image, jpeg, out, out_format, options, warn);
      return;
    }
    tint_metadata(host, header.meta, header.depth, note);
    OutputFile file = named(out_name, [&] { return OutputFile(out); });
    std::vector<std::string> dropped;
    const std::unique_ptr<PictureWriter> writer = named(out_name, [&] {
      return picture_writer(
          out_format, header, jpeg, [&file](const unsigned char *b, size_t n) { file.write({b, n}); }, dropped);
    });
    tint_strips(host, *reader, *writer, in_name, out_name, options.timings);
    named(out_name, [&] { file.commit(); });
    warn_dropped(dropped, out, out_format, warn);
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(in_name + ": " + out_of_memory(header.width, header.height).what());
  }
}

Image load_picture(const std::string &path, int *jpeg_quality) {
  const std::string in_name = path == "-" ? "<stdin>" : path;
  InputFile input = named(in_name, [&] { return InputFile(path); });
  const Format format = format_of_bytes(input.head());
  if (!is_picture(format)) throw std::runtime_error(in_name + ": not a PNG or JPEG picture");
  std::string bytes;
  const PictureSource source = named(in_name, [&] { return source_of(input, bytes, true); });
  const std::unique_ptr<PictureReader> reader = named(in_name, [&] { return open_reader(format, source); });
  if (jpeg_quality) *jpeg_quality = reader->jpeg_quality();
  return read_whole_named(*reader, in_name, nullptr);
}

void run_contact_sheet(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                       const Warn &warn) {
  const Image picture = load_picture(in);
  const Format out_format = output_format(out, options, Format::png);
  if (!is_picture(out_format))
    throw std::runtime_error(display_name(out) + ": a contact sheet is a picture: name it .png or .jpg");
  const Image panel = scaled_to_fit(picture, 320, 240);
  write_whole(contact_sheet(host, panel), jpeg_options(options), out, out_format, options, warn);
}

}  // namespace morvane
