/*
 * Turns the command line into an Options, or throws a UsageError whose message names what is
 * wrong. getopt_long hands parse_options one code at a time; take_option checks that option's
 * value by itself and stores it, while modes go into a ModeChoice. What depends on several options
 * together waits until the scan is over, since they may come in any order: first the encoder
 * settings, then the mode, then the files that mode takes. check_files therefore needs the mode
 * settled before it is called. The scan keeps its place in getopt's global variables, so two
 * parses must not run at once.
 */
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <optional>
#include <thread>

#include "formats/video/ffmpeg_encoders.h"
#include "host/plugin/presets.h"
#include "system/text.h"

#if MORVANE_DOC_RELATIVE
// Both forms must expand to string literals and nothing else, because the macro stands between two
// raw strings in the usage text and the compiler joins neighbouring literals. A line break inside
// it is written as \n for the same reason.
#define MORVANE_DOC_PLACE MORVANE_DOC_DIR " from this program's folder (/usr/share/doc/morvane from\nthe Debian package)"
#else
#define MORVANE_DOC_PLACE MORVANE_DOC_DIR
#endif

namespace morvane {
namespace {

// The raw string is closed and reopened around each macro, so that the build's own folders are
// joined in at compile time. Inside the raw parts, line breaks and quotes are printed as they
// stand, and a parenthesis followed by a double quote would end the string early.
const char usage[] = R"(Usage: morvane-run [options] INPUT OUTPUT
  or:  morvane-run [options] -o DIR [-r] INPUT...
  or:  morvane-run [options] --contact-sheet INPUT OUTPUT
  or:  morvane-run [options] --print-lut [FILE | --range tv|pc --bits N --matrix M]
  or:  morvane-run [options] --serve [FILE] [--port N]
  or:  morvane-run [options] --demo [DIR]

Tints pictures and video through the Morvane plug-in: every pixel keeps its
brightness and takes the colour of the tint. With no arguments it prints a
short usage; --demo writes the demo, a test chart through every preset, to
DIR/contact-sheet.png (DIR: out).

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
takes its input's file name; a folder given as an input stands for the
pictures and videos in it (by their names; hidden ones left out), and with
-r those in its sub-folders too, written in the same tree under DIR (links
to folders are not followed). A batch of more than one file ends with a
line that counts what was written, what failed (naming each input once)
and what -n left alone.

Pictures keep EXIF (orientation included, its thumbnail tinted too), ICC
profiles, XMP, IPTC, comments, density and PNG text and colour chunks, TIFF
tags, HEIF thumbnails (tinted) and transforms, an animation's timing, as
far as the output format holds them (a PNG's background colour tinted, its
time set to the time of writing); the pixels are tinted as stored (a
JPEG's, a lossy WebP's or a HEIF's YCbCr as it is), with no colour
management beyond converting CMYK to RGB. A lossless picture (PNG, TIFF,
lossless WebP or AVIF) is written losslessly to WebP, and a lossless AVIF
to AVIF; HEIC, and AVIF from any other picture, are lossy (--quality).
Video keeps its sound, subtitles, attachments and cover art: copied as they
are where the output container holds them, else converted to its usual codec
(sound to Opus for WebM, AAC for MP4; text subtitles to WebVTT, mov_text, ASS
or SubRip), one line saying so; what it can neither hold nor take converted
fails the run, naming where it would go, unless --drop leaves it out. Also
kept: timestamps, colour tags, HDR10 records, rotation, chapters and
metadata. Every video stream is tinted: each frame is converted to the
host's YC pixels by the stream's own matrix and range and encoded again:
H.264 (libx264, CRF 18) for H.264 input, VP9 for VP9 and so on, or the
container's own codec. A video cut short or damaged is an error unless
--keep-partial.

Options:
  --preset NAME     sepia (the default), bw, vermilion, crimson, golden, lapis,
                    or all: one output per preset, named OUTPUT-NAME.EXT
  --rgb R,G,B       a tint colour of your own, 0 to 255 each
  --strength PERCENT  how much of the tint each pixel takes, 0 to 100 (the
                    default): morvane-run's own mix of each pixel's colour
                    with the plug-in's fill, not one of the plug-in's controls
                    (0 leaves the pixels as they are)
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
  --max-megapixels N  refuse a picture whose header claims more pixels than N
                    million (or MORVANE_MAX_MEGAPIXELS=N; default 256;
                    unlimited: no limit)
  --codec NAME      the video encoder, one of those --list-codecs prints
                    (libx264, libx265, libvpx-vp9, ffv1 ...)
  --crf N           the video encoder's constant quality (lower is better)
  --video-bitrate RATE  the video's bit rate (2M, 800k) in place of --crf
  --encoder-preset P  the video encoder's speed: x264's and x265's names
                    (ultrafast, veryfast, fast, medium, slow, veryslow ...),
                    SVT-AV1's 0 to 13, libvpx's and libaom's cpu-used (higher
                    is faster); not a tint --preset
  --audio-codec NAME  the encoder for sound the container cannot hold as it is,
                    and then for all of it (copy, aac, libopus, libmp3lame,
                    ac3, flac ...); copy: as it is, never converted
  --audio-bitrate RATE  converted sound's bit rate (128k); by default the
                    source's, else 64k a channel for AAC, 48k for Opus
  --subtitle-codec NAME  the same for subtitles (copy, mov_text, srt, ass,
                    webvtt ...); bitmap subtitles are never converted
  --drop KINDS      leave streams out on purpose, each named in a warning:
                    audio, subtitle, attachment, data, video or chapters
                    (video: all but the first video stream), or a stream by
                    its number; several with commas (--drop subtitle,3). What
                    the container can neither hold nor take converted fails
                    the run unless it is left out so
  --keep-partial    a video cut short or damaged: write what decoded, and say
                    what was lost (else it is an error and nothing is written)
  --apply-rotation  turn the video's pixels as its display matrix asks players
                    to, for containers that cannot store the matrix (mkv)
  --contact-sheet   INPUT scaled to fit, as it is and through every preset,
                    upright by its EXIF orientation, alpha over a checkerboard
  --demo            the test chart through every preset, into
                    DIR/contact-sheet.png
  --serve           a preview page at http://127.0.0.1:PORT/: the plug-in's own
                    controls and FILE, a picture or a video's frames (or the
                    test chart), tinted live; its downloads as a run writes them
  --port N          for --serve: the port, 8742 by default (0: any free one)
  --print-lut       print the tint's chroma as video samples, for ffmpeg's lutyuv
                    (below 100, the mix of --strength as an expression), the
                    same samples as a run; with FILE, in FILE's own depth,
                    range and matrix
  --range R         for --print-lut: tv (limited, the default) or pc (full)
  --bits N          for --print-lut: the sample depth, 8 (the default) to 16
  --matrix M        for --print-lut: bt601 (the default), bt709 or bt2020
  --threads N       worker threads of the host's pool, and of a PNG's deflate
                    up to 8 (default: all cores)
  --no-threads      switch the plug-in's multi-thread box off
  --plugin PATH     the plug-in library (or MORVANE_PLUGIN=PATH); by default
                    )" MORVANE_PLUGIN_RELATIVE_DIR R"(/morvane.so from this program's
                    folder, else morvane.so beside this program
  -o, --output DIR  batch mode: write every output into DIR
  -r, --recursive   with -o DIR: a folder's sub-folders too
  --in-place        let an output replace one of the run's inputs (refused
                    without it, before anything is written)
  -n, --no-clobber  leave outputs that exist alone, each named, and exit 0
  --force           write picture or video data to standard output even when
                    it is a terminal
  --list-presets    print the presets, with their labels and colours
  --list-codecs     print the video encoders --codec takes
  --progress        the progress line even where it is off by default: when
                    standard input or output is a pipe, since the program at
                    the other end may write its own to the same terminal
                    (there it comes as whole lines, overwriting nothing)
  -q, --quiet       no progress line, no line for each stream converted, and
                    no batch summary unless one failed (warnings and errors
                    are still said)
  -v, --verbose     the libraries' and encoders' own messages too (otherwise
                    only their errors reach you, in morvane-run's messages)
  --timings         print where the run's time went: read, decode, to YC,
                    tint, from YC, encode, write
  --version         the versions of morvane-run and of the plug-in
  -h, --help        this text
  --                the arguments after it are files, even if they start with '-'

An option's value may follow it as the next argument or after '='
(--preset=lapis); short options may be bundled (-qo DIR). Names of presets,
formats and codecs are taken in any case.

exit status: 0 done, 1 an input or output failed, 2 the command line is wrong.

The documents (README.md, and docs/ by topic: pictures, video, preview,
reliability, host-users, performance, development) are installed in
)" MORVANE_DOC_PLACE R"(.
)";

// The text for Mode::usage, which parse_options picks when the command line has no files, no mode
// option and no -o.
const char short_usage[] = R"(morvane-run tints pictures and video through the Morvane plug-in: every
pixel keeps its brightness and takes the colour of the tint.

  morvane-run --preset lapis photo.jpg photo-lapis.jpg
  morvane-run -o tinted/ -r photos/     # every picture and video under photos/
  morvane-run --demo                    # the presets on a test chart: out/contact-sheet.png

'morvane-run --help' tells the rest.
)";

// The codes start at 256, above any character, so that a long option without a short form cannot
// be mistaken for a letter. option_name relies on this border to tell the two kinds apart.
enum LongOnly : int {
  opt_preset = 256, opt_rgb, opt_format, opt_quality, opt_subsampling, opt_strip, opt_codec, opt_crf, opt_keep_partial,
  opt_contact_sheet, opt_serve, opt_port, opt_print_lut, opt_range, opt_bits, opt_matrix, opt_threads, opt_no_threads,
  opt_plugin, opt_list_presets, opt_timings, opt_version,
  opt_baseline, opt_in_place, opt_force, opt_apply_rotation,
  opt_video_bitrate, opt_encoder_preset, opt_audio_codec, opt_audio_bitrate, opt_subtitle_codec, opt_drop,
  opt_strength, opt_demo, opt_list_codecs, opt_progress, opt_max_megapixels,
};

// An option with a short form carries its letter as its code, so -q and --quiet reach the same
// case in take_option; the others carry a LongOnly code. The null flag field makes getopt_long
// return that code. The row of zeros at the end is how getopt_long finds the end of the table, so
// new rows go above it. getopt_long also takes unambiguous beginnings, such as --qual for
// --quality.
const option long_options[] = {
    {"preset", required_argument, nullptr, opt_preset},
    {"rgb", required_argument, nullptr, opt_rgb},
    {"strength", required_argument, nullptr, opt_strength},
    {"format", required_argument, nullptr, opt_format},
    {"quality", required_argument, nullptr, opt_quality},
    {"subsampling", required_argument, nullptr, opt_subsampling},
    {"baseline", no_argument, nullptr, opt_baseline},
    {"strip", no_argument, nullptr, opt_strip},
    {"max-megapixels", required_argument, nullptr, opt_max_megapixels},
    {"codec", required_argument, nullptr, opt_codec},
    {"crf", required_argument, nullptr, opt_crf},
    {"video-bitrate", required_argument, nullptr, opt_video_bitrate},
    {"encoder-preset", required_argument, nullptr, opt_encoder_preset},
    {"audio-codec", required_argument, nullptr, opt_audio_codec},
    {"audio-bitrate", required_argument, nullptr, opt_audio_bitrate},
    {"subtitle-codec", required_argument, nullptr, opt_subtitle_codec},
    {"drop", required_argument, nullptr, opt_drop},
    {"keep-partial", no_argument, nullptr, opt_keep_partial},
    {"apply-rotation", no_argument, nullptr, opt_apply_rotation},
    {"contact-sheet", no_argument, nullptr, opt_contact_sheet},
    {"demo", no_argument, nullptr, opt_demo},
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
    {"recursive", no_argument, nullptr, 'r'},
    {"list-presets", no_argument, nullptr, opt_list_presets},
    {"list-codecs", no_argument, nullptr, opt_list_codecs},
    {"progress", no_argument, nullptr, opt_progress},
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

// The whole text has to be the number: from_chars skips no spaces and takes no plus sign, so " 5"
// and "+5" fail at once, and "12x" stops at the x and fails the test on the end. Empty text and a
// number too large for an int come back as an error code, so they get the same message as a value
// out of range.
int parse_int(const std::string &text, const std::string &option, int lowest, int highest) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
    throw UsageError(option + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + text + "'");
  return value;
}

// tolower is defined for the values of an unsigned char and EOF, and a byte of a UTF-8 name may be
// negative as a plain char, hence the unsigned parameter.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Three names with " and " as `last` give "a, b and c". The first name is tested before the last,
// so a single name gets no separator; no names give an empty string. `last` brings its own spaces.
std::string joined(const std::vector<std::string> &names, const char *last) {
  std::string text;
  for (size_t i = 0; i < names.size(); i++)
    text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  return text;
}

// ": did you mean sepia?" for a name near one of `known`; empty when none is.
std::string did_you_mean_of(const std::string &typed, const std::vector<std::string> &known) {
  return did_you_mean(nearest_names(typed, known));
}

// --strength: a whole percentage, with or without its sign.
int parse_strength(std::string text) {
  // One sign is taken off: "50%" becomes 50, while "50%%" still ends in a sign and is refused by
  // parse_int, as is a lone "%", which leaves empty text.
  if (!text.empty() && text.back() == '%') text.pop_back();
  return parse_int(text, "--strength", 0, 100);
}

// The result is not null, since an unknown name throws, and take_option reads its name without a
// test. "all" is no entry of the table and is dealt with by the caller before this; it joins the
// names here so that the suggestion and the list in the message include it.
const Preset *take_preset(const std::string &value) {
  if (const Preset *p = find_preset(lower(value))) return p;
  std::vector<std::string> names;
  for (const Preset &p : presets) names.push_back(p.name);
  names.push_back("all");
  throw UsageError("unknown preset '" + value + "'" + did_you_mean_of(value, names) + " (the presets: " +
                   joined(names, " and ") + ")");
}

// Takes exactly three numbers with two commas between them. A missing number, as in "1,,3",
// arrives at parse_int as empty text and is refused there.
std::array<int32_t, 3> parse_rgb(const std::string &text) {
  std::array<int32_t, 3> rgb{};
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    const size_t comma = text.find(',', start);
    // The first two numbers must have a comma after them and the third must not. "1,2" fails at i
    // = 1, where no comma is found, and "1,2,3,4" fails at i = 2, where one is.
    if ((i < 2) != (comma != std::string::npos)) throw UsageError("--rgb wants R,G,B, not '" + text + "'");
    // For the third number comma is npos, so the length is far too large and substr cuts it to
    // what is left. The start computed after it wraps to 0, but the loop ends there and does not
    // use it.
    rgb[i] = parse_int(text.substr(start, comma - start), "--rgb", 0, 255);
    start = comma + 1;
  }
  return rgb;
}

// `option` is the name to put in the message, since the video and the audio rate share this
// parser.
int64_t parse_rate(const std::string &text, const std::string &option) {
  const std::optional<int64_t> bits = parse_bitrate(text);
  if (!bits) throw UsageError(option + " wants bits a second, as 128k, 2.5M or 96000, not '" + text + "'");
  return *bits;
}

// An encoder of that kind, or copy where `copy` allows.
std::string parse_encoder(const std::string &name, const std::string &option, AVMediaType kind, bool copy) {
  // Video passes copy as false, because its frames are tinted and have to be encoded again; there
  // the word is looked up like any other encoder's name.
  if (copy && lower(name) == "copy") return "copy";
  // The name as typed is tried before its lower-case form, so an encoder whose name has capitals
  // can still be found. What is returned is the spelling that matched, which later lookups such as
  // the one in check_encoder_settings can use as it is.
  if (encoder_named(name, kind)) return name;
  if (encoder_named(lower(name), kind)) return lower(name);  // names are taken in any case
  throw UsageError(option + ": " + no_encoder_named(name, kind) +
                   (kind == AVMEDIA_TYPE_VIDEO ? " (--list-codecs lists those this build has)" : ""));
}

// --drop's kinds and stream numbers, added to those given before.
void parse_drop(const std::string &text, StreamChoice &streams) {
  // Walks the list one comma at a time: "subtitle,3" first gives "subtitle", then start moves to 9
  // and the rest is "3". The results are added to `streams`, so --drop audio --drop 3 means the
  // same as --drop audio,3.
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A kind is a bit, so naming it twice changes nothing, while 0 means the word is no kind and
    // it is tried as a stream number. Fewer than six digits, 99999 at most, keep stoi from
    // overflowing; a longer number or an empty word, as after a trailing comma, ends in the error.
    if (const unsigned kind = stream_kind_named(word))
      streams.drop |= kind;
    else if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos && word.size() < 6)
      streams.drop_streams.push_back(std::stoi(word));
    else
      throw UsageError("--drop wants " + stream_kind_names() + ", or a stream's number, not '" + word + "'" +
                       did_you_mean_of(word, stream_kind_words()));
    // The last word has no comma after it. The test stands after the word is handled, so that this
    // word is taken too and a value without commas goes through once.
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

// `from` is the option or the environment variable the value came from, so that the message points
// to the place to correct.
int64_t megapixels_option(const std::string &value, const std::string &from) {
  if (const std::optional<int64_t> pixels = parse_megapixels(value)) return *pixels;
  throw UsageError(from + " wants a number of megapixels, or unlimited, not '" + value + "'");
}

// The names are compared as typed, without the lowering that presets, formats and codecs get.
Matrix parse_matrix(const std::string &m) {
  if (m == "bt601") return bt601;
  if (m == "bt709") return bt709;
  if (m == "bt2020") return bt2020;
  throw UsageError("--matrix wants bt601, bt709 or bt2020, not '" + m + "'");
}

// The option as the user typed it, for messages.
std::string option_name(int code) {
  // A letter's code names the short form, even where the long one was typed: --output is reported
  // as -o. An abbreviated long option is reported by its full name.
  if (code < 256) return std::string("-") + char(code);
  // The closing row has a null name, so the name is tested before it is used.
  for (const option &o : long_options)
    if (o.name && o.val == code) return std::string("--") + o.name;
  return "an option";
}

// The modes chosen by their options: --help before --version before the
// rest, which exclude one another.
class ModeChoice {
 public:
  // --help and --version set flags of their own and leave chosen_ alone, so they clash with no
  // mode: --serve --help is accepted.
  void take(Mode mode, const std::string &option) {
    if (mode == Mode::help || mode == Mode::version) {
      (mode == Mode::help ? help_ : version_) = true;
      return;
    }
    // Giving the same mode twice is allowed. For two different ones the message needs the earlier
    // option too, which is why option_ is kept beside chosen_: --serve --demo is answered with
    // both names.
    if (chosen_ && *chosen_ != mode) throw UsageError(option_ + " and " + option + " are two modes: give one");
    chosen_ = mode;
    option_ = option;
  }
  // Help is tested first, so it wins over --version whichever of the two came first on the command
  // line.
  std::optional<Mode> special() const {
    if (help_) return Mode::help;
    if (version_) return Mode::version;
    return std::nullopt;
  }
  // Empty when no mode option was given; parse_options then works the mode out from -o and the
  // files.
  std::optional<Mode> chosen() const { return chosen_; }

 private:
  bool help_ = false, version_ = false;
  std::optional<Mode> chosen_;
  std::string option_;
};

// The options that mean something for video alone, or for pictures alone:
// given where they mean nothing they are a usage error (jobs/job.h).
void note_kind_of_option(Options &o, int code, const std::string &name) {
  // An option that applies to one kind has to be listed here as well as in long_options and
  // take_option, or its use on the other kind goes unnoticed. The names are kept, not just a flag,
  // so that a message can say which option it is about.
  static const int video[] = {opt_codec,       opt_crf,           opt_video_bitrate,  opt_encoder_preset,
                              opt_audio_codec, opt_audio_bitrate, opt_subtitle_codec, opt_drop};
  static const int picture[] = {opt_quality, opt_subsampling, opt_baseline, opt_strip};
  auto note = [&](std::vector<std::string> &given) {
    // An option may be repeated, as --drop often is; its name is noted once.
    if (std::find(given.begin(), given.end(), name) == given.end()) given.push_back(name);
  };
  if (std::find(std::begin(video), std::end(video), code) != std::end(video)) note(o.job.video_only);
  if (std::find(std::begin(picture), std::end(picture), code) != std::end(picture)) note(o.job.picture_only);
}

// Settings that cannot go together, or that the encoder --codec names cannot take.
void check_encoder_settings(const Options &o) {
  // Runs after the scan, since --crf may stand before --codec, and either may be given without the
  // other.
  const EncoderChoice &e = o.job.video.encoder;
  if (e.crf && e.bitrate) throw UsageError("--crf and --video-bitrate both set the video's quality: give one");
  const StreamChoice &s = o.job.video.streams;
  if (s.audio_bitrate && s.audio_codec == "copy")
    throw UsageError("--audio-bitrate is for sound that is converted, and --audio-codec copy converts none");
  // Without --codec the encoder is not known yet, so there is nothing to hold the settings against
  // here.
  if (!e.codec) return;
  // parse_encoder has already accepted this name, so the lookup is one that succeeded before. A
  // refusal is thrown again as a UsageError, to count as a mistake on the command line and not as
  // a failure of the run.
  try {
    check_video_settings(encoder_named(*e.codec, AVMEDIA_TYPE_VIDEO), e);
  } catch (const std::runtime_error &error) {
    throw UsageError(error.what());
  }
}

// One option and its value into `o`; the modes into `modes`.
void take_option(Options &o, ModeChoice &modes, int code, const std::string &value) {
  // For options that take no value `value` is empty. A repeated option overwrites what it set
  // before, so the last one wins, except for --drop, which adds up, and for the modes, which
  // ModeChoice judges.
  const std::string name = option_name(code);
  note_kind_of_option(o, code, name);
  switch (code) {
    case 'h': modes.take(Mode::help, name); break;
    case opt_version: modes.take(Mode::version, name); break;
    case opt_contact_sheet: modes.take(Mode::contact_sheet, name); break;
    case opt_serve: modes.take(Mode::serve, name); break;
    case opt_print_lut: modes.take(Mode::print_lut, name); break;
    case opt_list_presets: modes.take(Mode::list_presets, name); break;
    case opt_list_codecs: modes.take(Mode::list_codecs, name); break;
    case opt_demo: modes.take(Mode::demo, name); break;
    case opt_preset:
      // Set anew each time, so --preset all --preset lapis ends with the flag off and lapis
      // chosen. The name stored comes from the preset table and not from the command line, so
      // LAPIS is kept in the table's spelling and find_preset can find it again.
      o.all_presets = lower(value) == "all";
      o.preset = o.all_presets ? "all" : take_preset(value)->name;
      break;
    case opt_rgb: o.rgb = parse_rgb(value); break;
    case opt_strength: o.strength = parse_strength(value); break;
    case opt_format:
      o.job.format = format_of_option(value);
      if (!o.job.format)
        throw UsageError(std::string("--format wants ") + format_options() + ", not '" + value + "'" +
                         did_you_mean_of(value, format_names()));
      // Format::video covers many containers, so the name itself is kept as well, in lower case
      // because formats are taken in any case.
      if (*o.job.format == Format::video) o.job.video.container = lower(value);
      break;
    case opt_quality: o.job.quality = parse_int(value, name, 1, 100); break;
    case opt_subsampling:
      // Compared as text, which leaves stoi one of three known numbers; "0420" or "420 " is
      // refused here.
      if (value != "420" && value != "422" && value != "444")
        throw UsageError("--subsampling wants 420, 422 or 444, not '" + value + "'");
      o.job.subsampling = std::stoi(value);
      break;
    case opt_baseline: o.job.baseline = true; break;
    case opt_strip: o.job.strip = true; break;
    case opt_max_megapixels: o.job.max_pixels = megapixels_option(value, name); break;
    case opt_codec: o.job.video.encoder.codec = parse_encoder(value, name, AVMEDIA_TYPE_VIDEO, false); break;
    // These bounds hold whatever the encoder is; with --codec, check_encoder_settings then puts
    // the value to that encoder.
    case opt_crf: o.job.video.encoder.crf = parse_int(value, name, 0, 63); break;
    case opt_video_bitrate: o.job.video.encoder.bitrate = parse_rate(value, name); break;
    case opt_encoder_preset:
      // The encoder may be named later on the command line or not at all, so it is enough here
      // that some encoder knows the preset. Whether it suits the one --codec names is checked
      // after the scan.
      if (!preset_of_some_encoder(value)) throw UsageError(no_preset_named(value));
      o.job.video.encoder.preset = value;
      break;
    case opt_audio_codec: o.job.video.streams.audio_codec = parse_encoder(value, name, AVMEDIA_TYPE_AUDIO, true); break;
    case opt_audio_bitrate: o.job.video.streams.audio_bitrate = parse_rate(value, name); break;
    case opt_subtitle_codec:
      o.job.video.streams.subtitle_codec = parse_encoder(value, name, AVMEDIA_TYPE_SUBTITLE, true);
      break;
    case opt_drop: parse_drop(value, o.job.video.streams); break;
    case opt_keep_partial: o.job.video.keep_partial = true; break;
    case opt_apply_rotation: o.job.video.apply_rotation = true; break;
    case opt_timings: o.timings = true; break;
    case opt_port: o.port = parse_int(value, name, 0, 65535); break;
    case opt_range:
      if (value != "tv" && value != "pc") throw UsageError("--range wants tv or pc, not '" + value + "'");
      o.lut.full_range = value == "pc";
      // Set even when the value equals the default, so that check_files can tell that one of the
      // three was given: --print-lut FILE --range tv is refused too.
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
    case 'r': o.recursive = true; break;
    case 'q':
      // Quiet also silences the notes on converted streams and turns the progress line off. As
      // --progress writes the same field, the later of the two decides: -q --progress shows the
      // line and still keeps the rest quiet.
      o.quiet = true;
      o.job.video.notes = false;
      o.progress = ProgressChoice::off;
      break;
    case opt_progress: o.progress = ProgressChoice::on; break;
    case opt_in_place: o.in_place = true; break;
    case 'n': o.no_clobber = true; break;
    case opt_force: o.force = true; break;
    case 'v': o.verbose = true; break;
    // Each row of long_options has a case above, so this catches a row that is added without one.
    default: throw UsageError("unknown option " + name);
  }
}

// The files each mode takes.
void check_files(const Options &o) {
  // Needs o.mode to be final. The counts are tested before a file is looked at by its index.
  const size_t n = o.files.size();
  switch (o.mode) {
    case Mode::print_lut:
      if (n > 1) throw UsageError("--print-lut takes one file at most");
      if (n && o.lut_options) throw UsageError("--print-lut FILE takes the depth, range and matrix from FILE: give --range, --bits and --matrix without it");
      break;
    case Mode::list_presets:
    case Mode::list_codecs:
      // The two list modes share this case, so the name in the message is picked by the mode.
      if (n) throw UsageError(option_name(o.mode == Mode::list_presets ? opt_list_presets : opt_list_codecs) +
                              " takes no files");
      break;
    case Mode::demo:
      if (n > 1) throw UsageError("--demo takes one folder at most, to write contact-sheet.png into");
      break;
    case Mode::serve:
      // parse_options lets -o through for this mode and for --contact-sheet, so that it is refused
      // here with the mode's own message.
      if (n > 1 || o.output_dir) throw UsageError("--serve takes one file at most");
      break;
    case Mode::contact_sheet:
      if (o.output_dir || n != 2) throw UsageError("--contact-sheet wants INPUT and OUTPUT");
      break;
    case Mode::batch:
      // -o alone chooses batch mode even without files, and this is where that ends.
      if (!n) throw UsageError("-o DIR wants inputs");
      // In a batch each output takes the file name of its input, and standard input has none. The
      // comparison is with "-" exactly, so a file of that name can still be given as ./-.
      if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end())
        throw UsageError("-o DIR takes files, not standard input");
      break;
    case Mode::convert:
      // At least one file is present here, since none at all would have chosen Mode::usage. The
      // count must be tested first, as the next check reads files[0].
      if (n != 2) throw UsageError("give INPUT and OUTPUT, or -o DIR and the inputs");
      // The form with an error code returns false for a path that is missing or cannot be
      // examined, where the other form would throw a filesystem_error. Such an input passes this
      // check, which is about folders alone.
      if (std::error_code ec; std::filesystem::is_directory(o.files[0], ec))
        throw UsageError(o.files[0] + ": a folder: -o DIR " + o.files[0] +
                         " takes the pictures and videos in it (-r those in its sub-folders too)");
      break;
    // Mode::usage comes here, and it is chosen when there are no files; --help and --version
    // return from parse_options before this check.
    default: break;
  }
}

}  // namespace

// Both texts are static arrays, so the pointers stay valid for the whole run and are not to be
// freed.
const char *usage_text() { return usage; }
const char *short_usage_text() { return short_usage; }

// Throws a UsageError at the first mistake found, so an Options that is returned has passed the
// checks of its mode, except for --help and --version. getopt_long may reorder the pointers in
// argv as it goes, moving the files behind the options.
Options parse_options(int argc, char **argv) {
  Options o;
  // hardware_concurrency may return 0 when the number is not known, and the pool needs at least
  // one thread.
  o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Read before the scan, so that --max-megapixels can overwrite it. An empty variable counts as
  // not set; any other value must be readable, and the message names the variable.
  if (const char *limit = std::getenv("MORVANE_MAX_MEGAPIXELS"); limit && *limit)
    o.job.max_pixels = megapixels_option(limit, "MORVANE_MAX_MEGAPIXELS");  // the option, if given, wins
  ModeChoice modes;
  opterr = 0;  // the messages are ours
  // In glibc, 0 resets the scanner's hidden state as well, such as its place in a bundle like -qo;
  // setting 1 would move the index alone. This lets parse_options be called more than once in a
  // process.
  optind = 0;  // a fresh scan
  // The colon at the front of the letters makes a missing value come back as ':' and not as '?',
  // so the two mistakes get messages of their own. The one after o says that -o takes a value.
  for (int code; (code = getopt_long(argc, argv, ":hno:qrv", long_options, nullptr)) != -1;) {
    if (code == '?') {
      if (optopt) throw UsageError(std::string("unknown option -") + char(optopt));
      // For an unknown long option optopt is 0, and getopt_long has already moved optind past it,
      // so the argument in question is the one before.
      const std::string typed = argv[optind - 1];
      std::vector<std::string> names;
      for (const option &l : long_options)
        if (l.name) names.push_back(std::string("--") + l.name);
      // The value is cut off before the comparison, so --presett=lapis is matched as --presett and
      // its length does not spoil the suggestion.
      throw UsageError("unknown option " + typed + did_you_mean_of(typed.substr(0, typed.find('=')), names));
    }
    // optopt holds the code of the option left without a value, a letter or a LongOnly code, and
    // option_name turns either back into a name: a closing --preset gives "--preset wants a
    // value".
    if (code == ':')
      throw UsageError((optopt ? option_name(optopt) : std::string(argv[optind - 1])) + " wants a value");
    // optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer.
    take_option(o, modes, code, optarg ? optarg : "");
  }
  // What is left from optind on are the files, with a "--" already skipped. A lone "-" is no
  // option to getopt_long, so it arrives here and can stand for standard input or output.
  o.files.assign(argv + optind, argv + argc);
  // Help and version return before the checks on combinations, so --help works beside --preset and
  // --rgb together. An unknown option or a bad value has already thrown in the loop.
  if (modes.special()) {
    o.mode = *modes.special();
    return o;
  }
  if (o.preset && o.rgb) throw UsageError("--preset and --rgb both choose the tint: give one");
  check_encoder_settings(o);
  // A mode option comes first, then -o, then whether there are files. So --preset lapis alone
  // gives the short usage, and -o DIR alone is a batch, which check_files refuses for want of
  // inputs.
  o.mode = modes.chosen().value_or(o.output_dir ? Mode::batch : o.files.empty() ? Mode::usage : Mode::convert);
  if (o.output_dir && o.mode != Mode::batch && o.mode != Mode::contact_sheet && o.mode != Mode::serve)
    throw UsageError("-o DIR is for converting files");
  // Tested once the mode is known, since -r may come before -o on the command line.
  if (o.recursive && o.mode != Mode::batch) throw UsageError("-r is for folders given with -o DIR");
  check_files(o);
  return o;
}

}  // namespace morvane
