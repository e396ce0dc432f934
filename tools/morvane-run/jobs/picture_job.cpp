#include "jobs/picture_job.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/orientation.h"
#include "imaging/scaler.h"
#include "formats/exif_thumbnail.h"
#include "formats/pictures/jpeg.h"
#include "host/filter/filter_host.h"
#include "host/threads/pipeline.h"
#include "host/filter/tint.h"
#include "imaging/tint_image.h"
#include "jobs/demo.h"
#include "system/output_file.h"

namespace morvane {
namespace {

// A named regular file is decoded as it is read; a pipe's picture is read
// into memory first, up to its end, its size held to the limit as it comes.
PictureSource source_of(InputFile &input, Format format, std::string &bytes, int64_t max_pixels) {
  if (input.regular()) return {nullptr, input.regular_file(), input.size(), max_pixels};
  bytes = read_picture_stream(input, format, max_pixels);
  return {&bytes, nullptr, int64_t(bytes.size()), max_pixels};
}

// JPEG's sizes are 16-bit: a picture wider than that is refused before its
// pixels are decoded.
std::unique_ptr<PictureReader> open_for(Format in_format, const PictureSource &source, Format out_format,
                                        const std::string &out) {
  const bool heif_out = out_format == Format::heic || out_format == Format::avif;
  std::unique_ptr<PictureReader> reader = open_reader(in_format, source, true, heif_out);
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
    Image thumbnail = decode_picture(*jpeg, &quality, thumbnail_max_pixels);
    tint_image(host, thumbnail);
    if (std::optional<std::string> tinted = with_exif_thumbnail(exif, thumbnail, quality)) {
      exif = std::move(*tinted);
      return;
    }
    why = "the tinted one does not fit without moving what Exiv2 cannot move safely";
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const PictureTooLarge &e) {
    why = "it claims " + std::to_string(e.width) + "x" + std::to_string(e.height) + " pixels, more than the " +
          std::to_string(e.limit / 1000000) + " megapixels a thumbnail may have (not decoded)";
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

// EXIF past what a JPEG holds (a large thumbnail, which ExifTool writes over
// several markers): the rest of it kept without the thumbnail, where that fits.
void fit_exif_to_jpeg(std::string &exif, const Warn &note) {
  if (exif.size() <= jpeg_exif_max) return;
  try {
    if (!exif_thumbnail(exif)) return;
    std::string without = without_exif_thumbnail(exif);
    if (without.size() > jpeg_exif_max) return;  // the writer says the EXIF is left out
    exif = std::move(without);
    note("EXIF thumbnail dropped: with it the EXIF is more than the 64 KB a JPEG's EXIF segment holds");
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &) {
    // unreadable: the writer says the EXIF is left out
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
  for (size_t i = 0; i < dropped.size(); i++)  // each once, though several pages have it
    if (std::find(dropped.begin(), dropped.begin() + ptrdiff_t(i), dropped[i]) == dropped.begin() + ptrdiff_t(i))
      list += (list.empty() ? "" : ", ") + dropped[i];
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
  // Colours of the picture (a PNG's background, the canvas of an
  // animation where no frame covers it): tinted as pictures of one pixel.
  auto tinted = [&](std::array<uint16_t, 3> rgb, int bits) {
    Image pixel;
    pixel.width = pixel.height = 1;
    pixel.depth = bits;
    pixel.rgba = {rgb[0], rgb[1], rgb[2], uint16_t(bits == 16 ? 65535 : 255)};
    tint_image(host, pixel);
    return std::array<uint16_t, 3>{pixel.rgba[0], pixel.rgba[1], pixel.rgba[2]};
  };
  if (meta.background) meta.background = tinted(*meta.background, depth);
  if (meta.animation) {
    auto &b = meta.animation->background;
    const auto rgb = tinted({b[0], b[1], b[2]}, 8);
    for (int c = 0; c < 3; c++) b[c] = uint8_t(rgb[c]);
  }
  if (meta.heif)
    for (Image &thumbnail : meta.heif->thumbnails) tint_image(host, thumbnail);
  if (meta.time) meta.time = utc_now();  // the time of the last change
  if (meta.not_kept.empty()) return;
  std::string list;
  for (const std::string &c : meta.not_kept) list += (list.empty() ? "" : ", ") + c;
  note("PNG chunks not kept: " + list);
}

namespace {
bool same_planes(const VideoFormat &a, const VideoFormat &b) {
  return a.log2_chroma_w == b.log2_chroma_w && a.log2_chroma_h == b.log2_chroma_h && a.grey == b.grey &&
         a.bits == b.bits && a.full_range == b.full_range;
}

// How a picture's samples go from its reader to its writer: RGBA rows, or
// a JPEG's YCbCr planes as stored on either side, so that a JPEG goes to
// and from the host's YC pixels without a round trip through RGB.
struct Layout {
  int32_t width, height, strip_rows;
  int depth;
  std::optional<VideoFormat> in, out;  // the planes of each side that has them

  bool rgba() const { return !in || !out; }
  // The writer's planes in a buffer of their own: all but the reader's own format, tinted in place.
  bool planes_apart() const { return out && !(in && same_planes(*in, *out)); }
};

// Planes of a strip's rows, of 1 or 2 bytes a sample.
struct Planes {
  std::vector<uint8_t> y, u, v;
  // Room for `rows` rows, made or (reserve) only set aside.
  void resize(const VideoFormat &f, int32_t rows, bool reserve = false) {
    const size_t bps = size_t(f.bytes_per_sample()), luma = size_t(f.width) * rows * bps;
    const size_t chroma = f.grey ? 0 : size_t(f.chroma_width()) * size_t(-((-rows) >> f.log2_chroma_h)) * bps;
    for (auto [plane, size] : {std::pair{&y, luma}, {&u, chroma}, {&v, chroma}})
      reserve ? plane->reserve(size) : plane->resize(size);
  }
  // From luma row `row` on (a chroma row's first).
  FrameView view(const VideoFormat &f, int32_t row = 0) {
    const ptrdiff_t bps = f.bytes_per_sample(), luma = f.width * bps, chroma = f.chroma_width() * bps;
    FrameView view;
    view.y = {y.data() + ptrdiff_t(row) * luma, luma, 1, 0};
    view.u = {u.data() + (row >> f.log2_chroma_h) * chroma, chroma, 1, 0};
    view.v = {v.data() + (row >> f.log2_chroma_h) * chroma, chroma, 1, 0};
    return view;
  }
};

struct Strip {
  int32_t rows = 0;
  std::vector<uint16_t> rgba;  // where a side is RGBA
  Planes in, out;              // out: where the writer's planes are not the reader's
};

// About a quarter of a million pixels: a strip's samples and YC pixels stay
// in the cache between the stages, and a banded stage still has work for
// every thread. An even number, so that every strip but the last starts on
// a row of subsampled chroma.
int32_t strip_rows_for(int32_t width) { return std::max(8, (1 << 18) / std::max(width, 1)) & ~1; }

Layout layout_of(const PictureReader &reader, const PictureWriter *writer) {
  const Image &h = reader.header();
  return {h.width, h.height, std::min(strip_rows_for(h.width), h.height), h.depth, reader.planes(),
          writer ? writer->planes() : std::nullopt};
}

void size_strip(Strip &s, const Layout &l, int32_t rows) {
  if (l.rgba()) s.rgba.resize(size_t(rows) * l.width * 4);
  if (l.in) s.in.resize(*l.in, rows);
  if (l.planes_apart()) s.out.resize(*l.out, rows);
}

// The strip's rows from `row` on, as the reader gives them.
void read_strip(PictureReader &reader, const Layout &l, Strip &s, int32_t row, int32_t rows) {
  if (l.in)
    reader.read_planes(s.in.view(*l.in, row), rows);
  else
    reader.read_rows(s.rgba.data() + size_t(row) * l.width * 4, rows);
}

void write_strip(PictureWriter &writer, const Layout &l, Strip &s) {
  if (l.out)
    writer.write_planes(l.planes_apart() ? s.out.view(*l.out) : s.in.view(*l.in), s.rows);
  else
    writer.write_rows(s.rgba.data(), s.rows);
}

void tint_strip(StripTinter &tinter, const Layout &l, Strip &s, YC_PIXEL *yc) {
  const FrameView in = l.in ? s.in.view(*l.in) : FrameView{};
  const FrameView out = !l.out ? FrameView{} : l.planes_apart() ? s.out.view(*l.out) : in;
  tinter.tint(s.rows, s.rgba.data(), in, out, yc);
}

// The picture through the plug-in as it is read: strips of rows are
// decoded, converted to YC, tinted by func_proc as pictures of their own,
// converted back and encoded, on three threads with a few strips in
// flight, so that memory grows with the width, not the area.
void tint_strips(FilterHost &host, PictureReader &reader, PictureWriter &writer, const std::string &in_name,
                 const std::string &out_name, Timings *t) {
  const Layout l = layout_of(reader, &writer);
  // Everything that may fail to allocate comes before the threads start.
  std::vector<std::unique_ptr<Strip>> strips;
  for (int i = 0; i < 6; i++) {
    auto s = std::make_unique<Strip>();
    size_strip(*s, l, l.strip_rows);
    strips.push_back(std::move(s));
  }
  StripTinter tinter(host, l.width, l.depth, l.in, l.out, t);
  std::vector<YC_PIXEL> yc(size_t(l.strip_rows) * l.width);  // the tint stage's, one strip at a time
  int32_t y = 0;  // the next row to read
  run_pipeline<Strip>(
      std::move(strips),
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::decode);
        return named(in_name, [&] {
          if (y == l.height) {
            reader.finish();  // the rest of the file: a damaged end is an error too
            return false;
          }
          s.rows = std::min(l.strip_rows, l.height - y);
          read_strip(reader, l, s, 0, s.rows);
          y += s.rows;
          return true;
        });
      },
      [&](Strip &s) { tint_strip(tinter, l, s, yc.data()); },
      [&](Strip &s) {
        Timings::Scope scope(t, Timings::encode);
        named(out_name, [&] { write_strip(writer, l, s); });
      });
}

// The whole picture as the reader gives it, in one strip whose room is
// reserved and filled as rows arrive, so that data that breaks off early
// takes only the rows it held; then the metadata of the whole file.
Metadata read_held(PictureReader &reader, const Layout &l, Strip &s, const std::string &in_name, Timings *t) {
  Timings::Scope scope(t, Timings::decode);
  if (l.in)
    s.in.resize(*l.in, l.height, true);
  else
    s.rgba.reserve(size_t(l.width) * 4 * l.height);
  return named(in_name, [&] {
    for (int32_t y = 0; y < l.height; y += 16) {
      const int32_t rows = std::min(16, l.height - y);
      if (l.in)
        s.in.resize(*l.in, y + rows);
      else
        s.rgba.resize(size_t(y + rows) * l.width * 4);
      read_strip(reader, l, s, y, rows);
    }
    s.rows = l.height;
    return reader.finish();
  });
}

Image read_whole_named(PictureReader &reader, const std::string &in_name, Timings *timings) {
  Timings::Scope scope(timings, Timings::decode);
  return named(in_name, [&] { return read_whole(reader); });
}

// IPTC-NAA records as TIFF keeps them, as the Photoshop resource (0x0404)
// the other formats keep them in, where the Photoshop resources have none.
void iptc_into_photoshop(Metadata &meta) {
  if (meta.iptc.empty()) return;
  const std::string &p = meta.photoshop;
  for (size_t at = 0; at + 12 <= p.size() && p.compare(at, 4, "8BIM") == 0;) {
    const unsigned id = uint8_t(p[at + 4]) << 8 | uint8_t(p[at + 5]);
    const size_t name = uint8_t(p[at + 6]), size_at = at + 6 + ((name + 2) & ~size_t(1));
    if (size_at + 4 > p.size()) break;
    const size_t size = size_t(uint8_t(p[size_at])) << 24 | size_t(uint8_t(p[size_at + 1])) << 16 |
                        size_t(uint8_t(p[size_at + 2])) << 8 | uint8_t(p[size_at + 3]);
    if (id == 0x0404) {
      meta.iptc.clear();  // the same records, as Photoshop wrote both
      return;
    }
    at = size_at + 4 + size + (size & 1);
  }
  const size_t n = meta.iptc.size();
  meta.photoshop += std::string("8BIM\x04\x04\0\0", 8) + char(n >> 24) + char(n >> 16) + char(n >> 8) + char(n) + meta.iptc +
                    (n & 1 ? std::string(1, '\0') : "");
  meta.iptc.clear();
}

// A HEIF keeps its turn (irot, imir) apart from its EXIF, and viewers of
// HEIF read only that: a HEIF output takes the EXIF's orientation as its
// turn, and another format the HEIF's turn as its EXIF orientation, so that
// the output is shown as the input was.
void keep_turn(Metadata &meta, Format out, const Warn &note) {
  if (out == Format::heic || out == Format::avif) {
    if (!meta.heif) meta.heif.emplace().orientation = exif_orientation(meta.exif);
    return;
  }
  if (!meta.heif || meta.heif->orientation == exif_orientation(meta.exif)) return;
  std::optional<std::string> exif;
  try {
    exif = with_exif_orientation(meta.exif, meta.heif->orientation);
  } catch (const std::exception &e) {
    note(std::string("the HEIF's turn cannot be written to its EXIF: ") + e.what());
  }
  if (exif)
    meta.exif = std::move(*exif);
  else
    note("the HEIF's turn cannot be written to its EXIF safely: the picture is shown unturned");
}

// One picture (a page) through the plug-in, the whole of it held: read,
// with the metadata of the whole file, then tinted and written.
void tint_held(FilterHost &host, PictureReader &reader, const std::function<PictureWriter &(Metadata)> &writer_for,
               const std::string &in_name, const std::string &out_name, Timings *t) {
  Layout l = layout_of(reader, nullptr);
  l.strip_rows = l.height;
  Strip whole;
  PictureWriter &writer = writer_for(read_held(reader, l, whole, in_name, t));
  l.out = writer.planes();
  size_strip(whole, l, l.height);
  StripTinter tinter(host, l.width, l.depth, l.in, l.out, t);
  std::unique_ptr<YC_PIXEL[]> yc(new YC_PIXEL[size_t(l.width) * l.height]);  // not zeroed: every pixel is made
  tint_strip(tinter, l, whole, yc.get());
  Timings::Scope scope(t, Timings::encode);
  named(out_name, [&] { write_strip(writer, l, whole); });
}

}  // namespace

// A picture is tinted as it is read, strip by strip, from its file or
// (from a pipe) from its bytes; a PNG that keeps metadata after its pixels
// (which the output writes first) is held whole. A JPEG is read, and
// written, as YCbCr planes (lossy WebP and HEIF as theirs). A file of
// several pictures (pages, frames, images) goes picture by picture to an
// output that holds them all.
void run_picture(FilterHost &host, InputFile &input, Format in_format, const std::string &out, Format out_format,
                 const JobOptions &options, const Warn &warn) {
  const std::string &in_name = input.name(), out_name = display_name(out);
  std::string bytes;
  const PictureSource source = named(in_name, [&] { return source_of(input, in_format, bytes, options.max_pixels); });
  const std::unique_ptr<PictureReader> reader = named(in_name, [&] { return open_for(in_format, source, out_format, out); });
  if (reader->pages() > 1 && !holds_pages_of(out_format, in_format))
    throw std::runtime_error(in_name + ": holds " + std::to_string(reader->pages()) + " " + pages_word(in_format) +
                             ", and " + a_format(out_format) + " output holds one picture: write them to " +
                             pages_outputs(in_format));
  Image header = reader->header();
  for (const std::string &w : reader->warnings()) warn(in_name + ": " + w);
  WriteOptions write_options{jpeg_options(options, reader->jpeg_quality(), reader->jpeg_progressive()),
                             host.bands().size(), true, options.quality.has_value()};
  const Warn note = [&](const std::string &message) { warn(out_name + ": " + message); };
  std::vector<std::string> dropped;
  const bool held = reader->metadata_follows();
  try {
    OutputFile file = named(out_name, [&] { return OutputFile(out); });
    const RandomAccess access{[&file](const void *b, size_t n) { file.write({static_cast<const unsigned char *>(b), n}); },
                              [&file](int64_t offset, int whence) { return file.seek(offset, whence); },
                              [&file](void *to, size_t n) { return file.read(to, n); }};
    std::unique_ptr<PictureWriter> writer;  // after the file: a writer given it may use it until it is gone (libtiff's close)
    if (file.seekable()) write_options.file = &access;
    // Each picture's metadata as the output takes it: none with --strip,
    // else with what holds the picture's colours (thumbnail, background)
    // tinted; the writer made for the first, told of each next.
    auto writer_for = [&](Metadata meta) -> PictureWriter & {
      header.meta = std::move(meta);
      if (options.strip)
        strip_metadata(header.meta);
      else
        tint_metadata(host, header.meta, header.depth, note);
      keep_turn(header.meta, out_format, note);
      if (out_format == Format::jpeg) fit_exif_to_jpeg(header.meta.exif, note);
      if (out_format != Format::tiff) iptc_into_photoshop(header.meta);
      named(out_name, [&] {
        if (writer)
          writer->next_page(header);
        else
          writer = picture_writer(out_format, header, write_options,
                                  [&file](const unsigned char *b, size_t n) { file.write({b, n}); }, dropped);
        if (reader->planes() && reader->alpha_plane() && writer->planes() && !writer->take_alpha(*reader->alpha_plane()))
          throw std::logic_error("the writer of planes takes no alpha");
      });
      return *writer;
    };
    for (;;) {
      if (held)
        tint_held(host, *reader, writer_for, in_name, out_name, options.timings);
      else
        tint_strips(host, *reader, writer_for(header.meta), in_name, out_name, options.timings);
      if (!named(in_name, [&] { return reader->next_page(); })) break;
      header = reader->header();
      for (const std::string &w : reader->warnings()) warn(in_name + ": " + w);
    }
    Timings::Scope scope(options.timings, Timings::encode);
    named(out_name, [&] {
      writer->finish();
      file.commit();
    });
    warn_dropped(dropped, out, out_format, warn);
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(in_name + ": " + out_of_memory(header.width, header.height).what());
  }
}

Image load_picture(const std::string &path, int *jpeg_quality, Format *format_of, int64_t max_pixels, int *pages) {
  const std::string in_name = input_name(path);
  InputFile input = named(in_name, [&] { return InputFile(path); });
  const Format format = format_of_bytes(input.head());
  if (!is_picture(format)) throw std::runtime_error(in_name + ": not a picture (" + picture_titles() + ")");
  if (format_of) *format_of = format;
  std::string bytes;
  const PictureSource source = named(in_name, [&] { return source_of(input, format, bytes, max_pixels); });
  const std::unique_ptr<PictureReader> reader = named(in_name, [&] { return open_reader(format, source); });
  if (jpeg_quality) *jpeg_quality = reader->jpeg_quality();
  if (pages) *pages = reader->pages();
  return read_whole_named(*reader, in_name, nullptr);
}

// The picture is scaled as it is read, never held whole.
void run_contact_sheet(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                       const Warn &warn) {
  const Format out_format = output_format(out, options, Format::png);
  if (!is_picture(out_format))
    throw std::runtime_error(display_name(out) + ": a contact sheet is a picture: name it " + picture_extensions());
  const std::string in_name = input_name(in);
  InputFile input = named(in_name, [&] { return InputFile(in); });
  const Format format = format_of_bytes(input.head());
  if (!is_picture(format)) throw std::runtime_error(in_name + ": not a picture (" + picture_titles() + ")");
  std::string bytes;
  const PictureSource source = named(in_name, [&] { return source_of(input, format, bytes, options.max_pixels); });
  const std::unique_ptr<PictureReader> reader = named(in_name, [&] { return open_reader(format, source); });
  const Image panel = named(in_name, [&] {
    try {
      // Upright as a viewer shows it, as the preview does.
      const int orientation = shown_orientation(reader->header().meta);
      const bool swap = swaps_sides(orientation);
      Image scaled = oriented(scaled_to_fit(*reader, swap ? 240 : 320, swap ? 320 : 240), orientation);
      reader->finish();  // the rest of the file: a damaged end is an error too
      return scaled;
    } catch (const std::bad_alloc &) {
      throw out_of_memory(reader->header().width, reader->header().height);
    }
  });
  write_whole(contact_sheet(host, panel), jpeg_options(options), out, out_format, options, warn);
}

}  // namespace morvane
