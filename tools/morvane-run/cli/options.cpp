#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "host/plugin/presets.h"

namespace morvane {
namespace {

const char usage[] = R"(Usage: morvane-run [options] INPUT OUTPUT
  or:  morvane-run [options] -o DIR INPUT...
  or:  morvane-run [options] --contact-sheet INPUT OUTPUT
  or:  morvane-run [options] --print-lut [FILE | --range tv|pc --bits N --matrix M]
  or:  morvane-run [options] --serve [PICTURE] [--port N]
  or:  morvane-run [options]

Tints pictures and video through the Morvane plug-in: every pixel keeps its
brightness and takes the colour of the tint. With no files it writes the
demo, a test chart through every preset, to out/contact-sheet.png.

Inputs are PNG (1 to 16 bits, grey, RGB, palette, with alpha, which passes
through), JPEG (baseline, progressive, arithmetic; grey, colour or CMYK,
which becomes RGB), WebP (lossy or lossless, alpha, animated: every frame),
TIFF (1 to 16 bits; grey, RGB, palette or CMYK; alpha; strips or tiles;
every page), HEIC and AVIF (8 to 12 bits, alpha, every picture of a
burst), YUV4MPEG2 streams (4:2:0, 4:2:2, 4:4:4, 4:1:1, mono; 8 to 16 bits;
limited or full range), and video in any container and codec FFmpeg's
libraries read (mp4, mkv, mov, webm, avi ...); the kind is read from the
input's first bytes. '-' is standard input or output. The output's format
follows the OUTPUT name (.png, .jpg, .jpeg, .webp, .tif, .tiff, .heic,
.heif, .avif, .y4m or a video container, in any case), or --format; a
pipe, a device or '-' takes the input's format (video: its
container where it can be written front to back, Matroska, NUT or MPEG-TS,
else Matroska; MP4 is written fragmented there). With -o DIR each output
takes its input's file name.

Pictures keep EXIF (orientation included, its thumbnail tinted too), ICC
profiles, XMP, IPTC, comments, density and PNG text and colour chunks, TIFF
tags, HEIF thumbnails (tinted) and transforms, an animation's timing, as
far as the output format holds them (a PNG's background colour tinted, its
time set to the time of writing); the pixels are tinted as stored (a
JPEG's, a lossy WebP's or a HEIF's YCbCr as it is), with no colour
management beyond converting CMYK to RGB. A lossless picture (PNG, TIFF,
lossless WebP or AVIF) is written losslessly to WebP and AVIF.
Video keeps its sound, subtitles, attachments and cover art (copied, not
re-encoded) where the output container holds them (a warning names what it
cannot), timestamps, colour tags, HDR10 records, rotation, chapters and
metadata; each frame is converted to the host's YC pixels by the stream's
own matrix and range and encoded again: H.264 (libx264, CRF 18) for H.264
input, VP9 for VP9 and so on, or the container's own codec. A video cut
short or damaged is an error unless --keep-partial.

Options:
  --preset NAME     sepia (the default), bw, vermilion, crimson, golden, lapis,
                    or all: one output per preset, named OUTPUT-NAME.EXT
  --rgb R,G,B       a tint colour of your own, 0 to 255 each
  --format F        the output format: png, jpeg, webp, tiff, heic, avif, y4m,
                    mkv, mp4, mov, webm, nut, ts or mpg (for video also any
                    muxer's name)
  --quality N       JPEG, WebP, HEIC, AVIF and JPEG-in-TIFF quality 1 to 100
                    (default: the input JPEG's, else 90); lossy coding even of
                    a lossless picture
  --subsampling S   JPEG (and HEIC, AVIF from other formats) chroma
                    subsampling: 420 (the default), 422 or 444
  --baseline        JPEG output in baseline mode even from a progressive JPEG
                    (by default a progressive input gives a progressive output)
  --strip           keep no metadata of a picture
  --codec NAME      the video encoder (libx264, libx265, libvpx-vp9, ffv1 ...)
  --crf N           the video encoder's constant quality (lower is better)
  --keep-partial    a video cut short or damaged: write what decoded, and say
                    what was lost (else it is an error and nothing is written)
  --apply-rotation  turn the video's pixels as its display matrix asks players
                    to, for containers that cannot store the matrix (mkv)
  --contact-sheet   INPUT scaled to fit, as it is and through every preset
  --serve           a preview page at http://127.0.0.1:PORT/: the plug-in's own
                    controls and PICTURE (or the test chart), tinted live
  --port N          for --serve: the port, 8742 by default (0: any free one)
  --print-lut       print the tint's chroma as video samples, for ffmpeg's lutyuv;
                    with FILE, in FILE's own depth, range and matrix, as a run
  --range R         for --print-lut: tv (limited, the default) or pc (full)
  --bits N          for --print-lut: the sample depth, 8 (the default) to 16
  --matrix M        for --print-lut: bt601 (the default), bt709 or bt2020
  --threads N       worker threads of the host's pool, and of a PNG's deflate up to 8 (default: all cores)
  --no-threads      switch the plug-in's multi-thread box off
  --plugin PATH     the plug-in library (or MORVANE_PLUGIN=PATH); by default
                    )" MORVANE_PLUGIN_RELATIVE_DIR R"(/morvane.so from this program's
                    folder, else morvane.so beside this program
  -o, --output DIR  batch mode: write every output into DIR
  --in-place        let an output replace one of the run's inputs (refused
                    without it, before anything is written)
  -n, --no-clobber  leave outputs that exist alone, each named, and exit 0
  --force           write picture or video data to standard output even when
                    it is a terminal
  --list-presets    print the presets, with their labels and colours
  -q, --quiet       no progress line
  -v, --verbose     the libraries' and encoders' own messages too (otherwise
                    only their errors reach you, in morvane-run's messages)
  --timings         print where the run's time went: read, decode, to YC,
                    tint, from YC, encode, write
  --version         the versions of morvane-run and of the plug-in
  -h, --help        this text
  --                the arguments after it are files, even if they start with '-'

An option's value may follow it as the next argument or after '='
(--preset=lapis); short options may be bundled (-qo DIR).

exit status: 0 done, 1 an input or output failed, 2 the command line is wrong.
)";

enum LongOnly : int {
  opt_preset = 256, opt_rgb, opt_format, opt_quality, opt_subsampling, opt_strip, opt_codec, opt_crf, opt_keep_partial,
  opt_contact_sheet, opt_serve, opt_port, opt_print_lut, opt_range, opt_bits, opt_matrix, opt_threads, opt_no_threads,
  opt_plugin, opt_list_presets, opt_timings, opt_version,
  opt_baseline, opt_in_place, opt_force, opt_apply_rotation,
};

const option long_options[] = {
    {"preset", required_argument, nullptr, opt_preset},
    {"rgb", required_argument, nullptr, opt_rgb},
    {"format", required_argument, nullptr, opt_format},
    {"quality", required_argument, nullptr, opt_quality},
    {"subsampling", required_argument, nullptr, opt_subsampling},
    {"baseline", no_argument, nullptr, opt_baseline},
    {"strip", no_argument, nullptr, opt_strip},
    {"codec", required_argument, nullptr, opt_codec},
    {"crf", required_argument, nullptr, opt_crf},
    {"keep-partial", no_argument, nullptr, opt_keep_partial},
    {"apply-rotation", no_argument, nullptr, opt_apply_rotation},
    {"contact-sheet", no_argument, nullptr, opt_contact_sheet},
    {"serve", no_argument, nullptr, opt_serve},
    {"port", required_argument, nullptr, opt_port},
    {"print-lut", no_argument, nullptr, opt_print_lut},
    {"range", required_argument, nullptr, opt_range},
    {"bits", required_argument, nullptr, opt_bits},
    {"matrix", required_argument, nullptr, opt_matrix},
    {"threads", required_argument, nullptr, opt_threads},
    {"no-threads", no_argument, nullptr, opt_no_threads},
    {"plugin", required_argument, nullptr, opt_plugin},
    {"output", required_argument, nullptr, 'o'},
    {"list-presets", no_argument, nullptr, opt_list_presets},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"timings", no_argument, nullptr, opt_timings},
    {"version", no_argument, nullptr, opt_version},
    {"help", no_argument, nullptr, 'h'},
    {"in-place", no_argument, nullptr, opt_in_place},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"force", no_argument, nullptr, opt_force},
    {nullptr, 0, nullptr, 0},
};

int parse_int(const std::string &text, const std::string &option, int lowest, int highest) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
    throw UsageError(option + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + text + "'");
  return value;
}

std::array<int32_t, 3> parse_rgb(const std::string &text) {
  std::array<int32_t, 3> rgb{};
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    const size_t comma = text.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) throw UsageError("--rgb wants R,G,B, not '" + text + "'");
    rgb[i] = parse_int(text.substr(start, comma - start), "--rgb", 0, 255);
    start = comma + 1;
  }
  return rgb;
}

Matrix parse_matrix(const std::string &m) {
  if (m == "bt601") return bt601;
  if (m == "bt709") return bt709;
  if (m == "bt2020") return bt2020;
  throw UsageError("--matrix wants bt601, bt709 or bt2020, not '" + m + "'");
}

// The option as the user typed it, for messages.
std::string option_name(int code) {
  if (code < 256) return std::string("-") + char(code);
  for (const option &o : long_options)
    if (o.name && o.val == code) return std::string("--") + o.name;
  return "an option";
}

// The modes chosen by their options: --help before --version before the
// rest, which exclude one another.
class ModeChoice {
 public:
  void take(Mode mode, const std::string &option) {
    if (mode == Mode::help || mode == Mode::version) {
      (mode == Mode::help ? help_ : version_) = true;
      return;
    }
    if (chosen_ && *chosen_ != mode) throw UsageError(option_ + " and " + option + " are two modes: give one");
    chosen_ = mode;
    option_ = option;
  }
  std::optional<Mode> special() const {
    if (help_) return Mode::help;
    if (version_) return Mode::version;
    return std::nullopt;
  }
  std::optional<Mode> chosen() const { return chosen_; }

 private:
  bool help_ = false, version_ = false;
  std::optional<Mode> chosen_;
  std::string option_;
};

// One option and its value into `o`; the modes into `modes`.
void take_option(Options &o, ModeChoice &modes, int code, const std::string &value) {
  const std::string name = option_name(code);
  switch (code) {
    case 'h': modes.take(Mode::help, name); break;
    case opt_version: modes.take(Mode::version, name); break;
    case opt_contact_sheet: modes.take(Mode::contact_sheet, name); break;
    case opt_serve: modes.take(Mode::serve, name); break;
    case opt_print_lut: modes.take(Mode::print_lut, name); break;
    case opt_list_presets: modes.take(Mode::list_presets, name); break;
    case opt_preset:
      o.preset = value;
      o.all_presets = value == "all";
      if (!o.all_presets && !find_preset(value)) throw UsageError("unknown preset '" + value + "'");
      break;
    case opt_rgb: o.rgb = parse_rgb(value); break;
    case opt_format:
      o.job.format = format_of_option(value);
      if (!o.job.format) throw UsageError(std::string("--format wants ") + format_options() + ", not '" + value + "'");
      if (*o.job.format == Format::video) o.job.video.container = value;
      break;
    case opt_quality: o.job.quality = parse_int(value, name, 1, 100); break;
    case opt_subsampling:
      if (value != "420" && value != "422" && value != "444")
        throw UsageError("--subsampling wants 420, 422 or 444, not '" + value + "'");
      o.job.subsampling = std::stoi(value);
      break;
    case opt_baseline: o.job.baseline = true; break;
    case opt_strip: o.job.strip = true; break;
    case opt_codec: o.job.video.encoder.codec = value; break;
    case opt_crf: o.job.video.encoder.crf = parse_int(value, name, 0, 63); break;
    case opt_keep_partial: o.job.video.keep_partial = true; break;
    case opt_apply_rotation: o.job.video.apply_rotation = true; break;
    case opt_timings: o.timings = true; break;
    case opt_port: o.port = parse_int(value, name, 0, 65535); break;
    case opt_range:
      if (value != "tv" && value != "pc") throw UsageError("--range wants tv or pc, not '" + value + "'");
      o.lut.full_range = value == "pc";
      o.lut_options = true;
      break;
    case opt_bits:
      o.lut.bits = parse_int(value, name, 8, 16);
      o.lut_options = true;
      break;
    case opt_matrix:
      o.lut.matrix = parse_matrix(value);
      o.lut_options = true;
      break;
    case opt_threads: o.threads = parse_int(value, name, 1, 1024); break;
    case opt_no_threads: o.no_threads = true; break;
    case opt_plugin: o.plugin = value; break;
    case 'o': o.output_dir = value; break;
    case 'q': o.quiet = true; break;
    case opt_in_place: o.in_place = true; break;
    case 'n': o.no_clobber = true; break;
    case opt_force: o.force = true; break;
    case 'v': o.verbose = true; break;
    default: throw UsageError("unknown option " + name);
  }
}

// The files each mode takes.
void check_files(const Options &o) {
  const size_t n = o.files.size();
  switch (o.mode) {
    case Mode::print_lut:
      if (n > 1) throw UsageError("--print-lut takes one file at most");
      if (n && o.lut_options) throw UsageError("--print-lut FILE takes the depth, range and matrix from FILE: give --range, --bits and --matrix without it");
      break;
    case Mode::list_presets:
      if (n) throw UsageError("--list-presets takes no files");
      break;
    case Mode::serve:
      if (n > 1 || o.output_dir) throw UsageError("--serve takes one picture at most");
      break;
    case Mode::contact_sheet:
      if (o.output_dir || n != 2) throw UsageError("--contact-sheet wants INPUT and OUTPUT");
      break;
    case Mode::batch:
      if (!n) throw UsageError("-o DIR wants inputs");
      if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end())
        throw UsageError("-o DIR takes files, not standard input");
      break;
    case Mode::convert:
      if (n != 2) throw UsageError("give INPUT and OUTPUT, or -o DIR and the inputs");
      break;
    default: break;
  }
}

}  // namespace

const char *usage_text() { return usage; }

Options parse_options(int argc, char **argv) {
  Options o;
  o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  ModeChoice modes;
  opterr = 0;  // the messages are ours
  optind = 0;  // a fresh scan
  for (int code; (code = getopt_long(argc, argv, ":hno:qv", long_options, nullptr)) != -1;) {
    if (code == '?')
      throw UsageError("unknown option " + (optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
    if (code == ':')
      throw UsageError((optopt ? option_name(optopt) : std::string(argv[optind - 1])) + " wants a value");
    take_option(o, modes, code, optarg ? optarg : "");
  }
  o.files.assign(argv + optind, argv + argc);
  if (modes.special()) {
    o.mode = *modes.special();
    return o;
  }
  if (o.preset && o.rgb) throw UsageError("--preset and --rgb both choose the tint: give one");
  o.mode = modes.chosen().value_or(o.output_dir ? Mode::batch : o.files.empty() ? Mode::demo : Mode::convert);
  if (o.output_dir && o.mode != Mode::batch && o.mode != Mode::contact_sheet && o.mode != Mode::serve)
    throw UsageError("-o DIR is for converting files");
  check_files(o);
  return o;
}

}  // namespace morvane
