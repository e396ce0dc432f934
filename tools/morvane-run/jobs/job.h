// One input through the plug-in to one output: what the command line asks
// of a job, and how a job's errors are named.
//
// The rule for errors: below the jobs (system helpers, formats, codecs,
// conversions, the host) an error is thrown with its reason and no file
// name; a job names the file it belongs to, once, with named(): the input
// for what reading found, the output for what writing met. std::bad_alloc
// passes through unnamed (the program reports "not enough memory").
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "formats/video/ffmpeg_output.h"
#include "formats/pictures/jpeg.h"
#include "formats/registry.h"
#include "host/threads/timings.h"

namespace morvane {

class FilterHost;

struct VideoOptions {
  EncoderChoice encoder;
  StreamChoice streams;       // what is left out on purpose, how sound and subtitles are converted
  bool notes = true;          // a line for each stream converted (-q: none)
  bool keep_partial = false;  // a file cut or damaged: write what decoded, and say what was lost
  std::optional<std::string> container;  // --format's container (mkv, mp4, nut, ts ...)
  bool apply_rotation = false;           // turn the pixels as the display matrix asks
};

struct JobOptions {
  std::optional<Format> format;  // of the output; else from its name or the input
  std::optional<int> quality;    // JPEG; else the input JPEG's, else 90
  int subsampling = 420;
  bool baseline = false;  // JPEG: baseline even from a progressive input
  bool strip = false;
  int64_t max_pixels = default_max_pixels;  // a picture's claimed size; 0: no limit
  VideoOptions video;
  Timings *timings = nullptr;  // where the run's time goes, when --timings asks
  // The options given that mean something for video alone (--crf ...) or
  // for pictures alone (--quality ...), as typed: a usage error where they mean nothing.
  std::vector<std::string> video_only, picture_only;
};

// A request that cannot be carried out as the command line puts it: the
// program exits 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Warn = std::function<void(const std::string &)>;
using VideoProgress = std::function<void(int64_t frames, int64_t total)>;  // total 0: unknown

// An error that names its file: what() is "NAME: reason", `file` the NAME,
// so that a batch can tell an input that fails from an output that does.
struct FileError : std::runtime_error {
  FileError(const std::string &name, const std::string &reason) : std::runtime_error(name + ": " + reason), file(name) {}
  std::string file;
};

// Runs `work`; an error it throws is thrown again as a FileError, "NAME: reason".
template <typename Work>
auto named(const std::string &name, Work &&work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const UsageError &) {
    throw;
  } catch (const std::exception &e) {
    throw FileError(name, e.what());
  }
}

// The JPEG settings of an output: the options', else the source JPEG's
// quality (0 when it was none), else 90; progressive where the source JPEG
// was, unless the options ask for baseline.
JpegOptions jpeg_options(const JobOptions &options, int source_quality = 0, bool source_progressive = false);

// The output's format: --format, else its name, else (a pipe, a device or
// '-') the input's. Throws UsageError for a name of no format it writes.
Format output_format(const std::string &out, const JobOptions &options, Format input);

// Throws UsageError where options that mean something for video alone
// (--crf, --codec ...) are given for a picture, or a YUV4MPEG2 stream
// written again as raw frames, or those for pictures alone (--quality ...)
// for video.
void check_options_mean_something(const JobOptions &options, const std::string &in_name, Format in, Format out);

// Throws std::runtime_error naming the file and the reason; no output is
// left behind then. Metadata that the output cannot hold is named through `warn`.
void run_job(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
             const Warn &warn, const VideoProgress &progress);

}  // namespace morvane
