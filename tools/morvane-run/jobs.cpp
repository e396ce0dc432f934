/*
 * Takes a job from an input path to an output path: it settles the kind of both ends, refuses
 * pairs that do not go together and hands the rest to the stream, video or picture code. run_job
 * is the entry; Input opens the file and tells its kind, output_kind decides the other end. A
 * picture goes through open_reader, then either strip by strip into a writer or whole through
 * tint_image and write_picture. Bytes that a PictureSource points to belong to the caller, which
 * keeps them for as long as the reader.
 */
#include "jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "demo.h"
#include "filter_host.h"
#include "image.h"
#include "output_file.h"
#include "scaler.h"
#include "stream.h"
#include "tint.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool is_picture(FileKind k) { return k == FileKind::png || k == FileKind::jpeg; }

const char *kind_name(FileKind k) {
  return k == FileKind::png ? "PNG" : k == FileKind::jpeg ? "JPEG" : k == FileKind::y4m ? "YUV4MPEG2" : "video";
}

// An input opened on its first byte, its format read from that byte (each
// reader checks the rest of its signature), so that a file of another kind
// is refused before any of it is held in memory. Anything else is left to
// libavformat to recognise as video.
class Input {
 public:
  explicit Input(const std::string &path) : name_(path == "-" ? "<stdin>" : path) {
    file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file_) fail("cannot open");
    struct stat st;
    if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Opening a directory for reading can succeed, and the fstat that found it out sets no
      // errno, so fail() is given the reason here.
      errno = EISDIR;
      fail("cannot read");
    }
    const int first = std::fgetc(file_);
    if (first == EOF) {
      if (std::ferror(file_)) fail("cannot read");
      throw std::runtime_error(name_ + ": empty file");
    }
    // Pushed back so that the readers still see the whole signature; unlike a seek, this works on
    // a pipe too.
    std::ungetc(first, file_);
    if (first == 0x89)
      kind_ = FileKind::png;
    else if (first == 0xFF)
      kind_ = FileKind::jpeg;
    else if (first == 'Y')
      kind_ = FileKind::y4m;
    else
      kind_ = FileKind::video;
  }
  ~Input() {
    // stdin is borrowed, not opened here, so it stays open.
    if (file_ && file_ != stdin) std::fclose(file_);
  }
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  FileKind kind() const { return kind_; }
  const std::string &name() const { return name_; }
  FILE *file() const { return file_; }

  // A named regular file is decoded as it is read (unless `whole` asks for
  // it in memory); anything else is read whole into `bytes` first.
  PictureSource source(std::string &bytes, bool whole = false) {
    // The size handed on comes from fstat, which means something only for a regular file. A named
    // pipe or device fails S_ISREG and is read whole, like stdin.
    struct stat st;
    if (!whole && file_ != stdin && fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode))
      return {nullptr, file_, st.st_size};
    // The returned source points into the caller's `bytes`, so that string must stay alive and
    // unchanged while a reader uses it.
    bytes = read_all();
    return {&bytes, nullptr, int64_t(bytes.size())};
  }

  std::string read_all() {
    std::string bytes;
    char chunk[1 << 16];
    // Needs no size in advance, so it serves pipes as well. fread gives 0 both at the end and on
    // an error; ferror below tells them apart, or a failed read would pass for a short file.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) bytes.append(chunk, n);
    if (std::ferror(file_)) fail("read failed");
    return bytes;
  }

 private:
  // Reads errno, so nothing that may change it can come between the failing call and this one.
  [[noreturn]] void fail(const char *what) const {
    throw std::runtime_error(name_ + ": " + what + ": " + std::strerror(errno));
  }
  std::string name_;
  FILE *file_ = nullptr;
  FileKind kind_ = FileKind::png;
};

FileKind output_kind(const std::string &out, const JobOptions &options, FileKind input) {
  // An explicit format wins over the name, and the name over the kind of the input. With no format
  // given, "x.jpg" is a JPEG whatever the input is, while "-" takes the input's kind.
  if (options.format) return *options.format;
  if (const std::optional<FileKind> named = kind_from_name(out))
    return *named == FileKind::y4m && input == FileKind::video ? FileKind::video : *named;
  std::error_code ec;
  const auto status = fs::status(out, ec);
  // Pipes, devices and the like have no telling extension, so they take the input's kind. A path
  // not there yet, or a regular file with an unknown extension, ends in the error below.
  const bool stream_like = out == "-" || out.rfind("/dev/", 0) == 0 || (!ec && fs::exists(status) && !fs::is_regular_file(status));
  if (stream_like) return input;
  throw std::runtime_error(display_name(out) + ": unknown output format: name it .png, .jpg, .jpeg or .y4m, a video container (.mp4, "
                           ".mkv, .mov, .webm, .avi ...), or give --format png|jpeg|y4m");
}

// Errors name the input; JPEG's sizes are 16-bit, so a picture wider than
// that is refused before its pixels are decoded.
std::unique_ptr<PictureReader> open_reader(Input &input, const PictureSource &source, FileKind out,
                                           const std::string &out_name) {
  try {
    std::unique_ptr<PictureReader> reader = open_picture(source);
    const Image &h = reader->header();
    // 65500 is libjpeg's own limit, a little under what 16 bits hold. The throw is inside the try
    // so that the input's name is put before it.
    if (out == FileKind::jpeg && (h.width > 65500 || h.height > 65500))
      throw std::runtime_error("a JPEG holds at most 65500x65500 pixels, not " + std::to_string(h.width) + "x" +
                               std::to_string(h.height) + " (" + out_name + ")");
    return reader;
  } catch (const std::bad_alloc &) {
    // Caught ahead of std::exception, its base class, whose handler would show only the bare
    // what() of bad_alloc.
    throw std::runtime_error(input.name() + ": not enough memory to read it");
  } catch (const std::exception &e) {
    throw std::runtime_error(input.name() + ": " + e.what());
  }
}

Image read_picture(Input &input, FileKind out, const std::string &out_name, Timings *timings = nullptr) {
  std::string bytes;
  PictureSource source;
  {
    Timings::Scope scope(timings, Timings::read);
    // `whole` is set so that all file reading falls under the read timing and the decode scope
    // below measures decoding alone.
    source = input.source(bytes, true);
  }
  const std::unique_ptr<PictureReader> reader = open_reader(input, source, out, out_name);
  try {
    Timings::Scope scope(timings, Timings::decode);
    return read_whole(*reader);
  } catch (const std::exception &e) {
    const std::string what = e.what();
    // A message that already starts with the input's name is passed on as it is, so the name does
    // not appear twice.
    throw std::runtime_error(what.rfind(input.name(), 0) == 0 ? what : input.name() + ": " + what);
  }
}

void warn_dropped(const std::vector<std::string> &dropped, const std::string &out, FileKind kind, const Warn &warn) {
  if (dropped.empty()) return;
  std::string list;
  for (const std::string &d : dropped) list += (list.empty() ? "" : ", ") + d;
  warn(display_name(out) + ": " + kind_name(kind) + " cannot hold, not kept: " + list);
}

std::unique_ptr<PictureWriter> picture_writer(const Image &header, FileKind kind, const JobOptions &options, ByteSink sink,
                                              std::vector<std::string> &dropped) {
  if (kind == FileKind::png) return png_writer(header, std::move(sink), dropped);
  JpegOptions jpeg;
  // A quality asked for comes first, then the source JPEG's estimate, then 90: with no option, a
  // JPEG estimated at 85 is written at 85, and a PNG, whose estimate is 0, at 90.
  jpeg.quality = options.quality.value_or(header.jpeg_quality > 0 ? header.jpeg_quality : 90);
  jpeg.subsampling = options.subsampling;
  return jpeg_writer(header, jpeg, std::move(sink), dropped);
}

void write_picture(const Image &image, const std::string &out, FileKind kind, const JobOptions &options,
                   const Warn &warn, Timings *timings = nullptr) {
  std::vector<std::string> dropped;
  std::string bytes;
  {
    Timings::Scope scope(timings, Timings::encode);
    // The picture is encoded in memory before write_file is called, so a failure to encode leaves
    // the output untouched.
    bytes = picture_bytes(image, kind, options, dropped);
  }
  {
    Timings::Scope scope(timings, Timings::write);
    write_file(out, bytes);
  }
  warn_dropped(dropped, out, kind, warn);
}

// A named file is tinted as it is read, strip by strip; a PNG that keeps
// metadata after its pixels (which the output writes first), or a picture
// from a pipe, is held whole.
void run_picture(FilterHost &host, Input &input, const std::string &out, FileKind out_kind,
                 const JobOptions &options, const Warn &warn) {
  std::string bytes;
  const PictureSource source = input.source(bytes);
  const std::unique_ptr<PictureReader> reader = open_reader(input, source, out_kind, display_name(out));
  // A copy, so that stripping the metadata below changes what the writer is given and not the
  // reader's own header.
  Image header = reader->header();
  for (const std::string &w : header.warnings) warn(input.name() + ": " + w);
  if (options.strip) header.meta = {};
  try {
    if (reader->metadata_follows() || !source.file) {
      Image image;
      try {
        Timings::Scope scope(host.timings(), Timings::decode);
        image = read_whole(*reader);
      } catch (const std::bad_alloc &) {
        // Passed on unchanged for the outer handler, which reports the picture's size; the next
        // handler would turn it into a plain runtime_error.
        throw;
      } catch (const std::exception &e) {
        throw std::runtime_error(input.name() + ": " + e.what());
      }
      // read_whole gives an Image with metadata of its own, so clearing `header` above does not
      // cover this path.
      if (options.strip) image.meta = {};
      tint_image(host, image);
      write_picture(image, out, out_kind, options, warn, host.timings());
      return;
    }
    OutputFile file(out);
    std::vector<std::string> dropped;
    // The sink refers to `file`, which is declared first and so outlives the writer.
    const std::unique_ptr<PictureWriter> writer = picture_writer(
        header, out_kind, options, [&file](const unsigned char *b, size_t n) { file.write({b, n}); }, dropped);
    tint_picture(host, *reader, *writer, input.name());
    // Reached only when every strip was tinted and written; an exception from tint_picture skips
    // it.
    file.commit();
    warn_dropped(dropped, out, out_kind, warn);
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(input.name() + ": " + out_of_memory(header.width, header.height).what());
  }
}

}  // namespace

std::string picture_bytes(const Image &image, FileKind kind, const JobOptions &options, std::vector<std::string> &dropped) {
  std::string out;
  // The writer appends to `out` through its sink, so finish() has to run before `out` is returned.
  const std::unique_ptr<PictureWriter> writer = picture_writer(image, kind, options, append_to(out), dropped);
  writer->write_rows(image.rgba.data(), image.height);
  writer->finish();
  return out;
}

std::optional<FileKind> kind_from_name(const std::string &path) {
  // Lowercased, so "A.JPG" counts as a JPEG. No match gives nullopt, and output_kind then looks at
  // the path itself.
  const std::string ext = lower(fs::path(path).extension().string());
  if (ext == ".png") return FileKind::png;
  if (ext == ".jpg" || ext == ".jpeg") return FileKind::jpeg;
  if (ext == ".y4m") return FileKind::y4m;
  if (video_output_name(path)) return FileKind::video;
  return std::nullopt;
}

// Takes names without a dot, in either case. There is no name for video here: a container is
// chosen by the output's extension.
std::optional<FileKind> parse_format(const std::string &name) {
  const std::string n = lower(name);
  if (n == "png") return FileKind::png;
  if (n == "jpeg" || n == "jpg") return FileKind::jpeg;
  if (n == "y4m") return FileKind::y4m;
  return std::nullopt;
}

void run_job(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
             const Warn &warn, const VideoProgress &progress) {
  Input input(in);
  const FileKind in_kind = input.kind(), out_kind = output_kind(out, options, in_kind);
  const bool picture_in = is_picture(in_kind), picture_out = is_picture(out_kind);
  if (!picture_in && picture_out)
    throw std::runtime_error(input.name() + (in_kind == FileKind::video ? ": not a PNG or JPEG picture"
                                                                        : ": a YUV4MPEG2 stream goes to a video output, not " +
                                                                              std::string(kind_name(out_kind))));
  if (picture_in && !picture_out)
    throw std::runtime_error(input.name() + ": a " + kind_name(in_kind) + " picture goes to a PNG or JPEG output, not " +
                             kind_name(out_kind));
  // Past the two checks above, both ends are pictures or neither is. YUV4MPEG2 at both ends goes
  // to tint_stream; any other pair without pictures, such as y4m to .mp4 or video to .y4m, goes to
  // tint_video.
  if (in_kind == FileKind::y4m && out_kind == FileKind::y4m) {
    tint_stream(host, input.file(), input.name(), out, [&](int64_t frames) { progress(frames, 0); });
    return;
  }
  if (!picture_in) {
    tint_video(host, input.file(), input.name(), out, options.video, progress, warn);
    return;
  }
  run_picture(host, input, out, out_kind, options, warn);
}

Image load_picture(const std::string &path) {
  Input input(path);
  if (!is_picture(input.kind())) throw std::runtime_error(input.name() + ": not a PNG or JPEG picture");
  // Nothing is written here; giving PNG as the output kind keeps open_reader from applying JPEG's
  // size limit.
  return read_picture(input, FileKind::png, path);
}


void run_contact_sheet(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                       const Warn &warn) {
  Input input(in);
  const FileKind out_kind = output_kind(out, options, input.kind());
  if (!is_picture(input.kind()) || !is_picture(out_kind))
    throw std::runtime_error(input.name() + ": a contact sheet is made of a picture, into a PNG or JPEG file");
  // The panel keeps its proportions and is never enlarged: 480x960 is scaled by 0.25 to 120x240,
  // while 200x100 stays as it is. Scaling comes before contact_sheet, so the host gets the small
  // panel and not the full picture.
  const Image panel = scaled_to_fit(read_picture(input, out_kind, out), 320, 240);
  write_picture(contact_sheet(host, panel), out, out_kind, options, warn);
}

void run_demo(FilterHost &host, bool quiet) {
  // The path is relative to the working directory; a directory already there is no error, and the
  // sheet goes to the same name on each run.
  fs::create_directories("out");
  const Image sheet = contact_sheet(host, test_chart(320, 200));
  write_file("out/contact-sheet.png", encode_png(sheet));
  if (!quiet) std::fprintf(stderr, "wrote out/contact-sheet.png (%dx%d)\n", sheet.width, sheet.height);
}

}  // namespace morvane
