// The command line: what it asks for, parsed by getopt_long (--opt=value,
// bundled short flags, '--' before files that start with '-').
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "host/colour/video_format.h"
#include "jobs/job.h"

namespace morvane {

// What a run does; one mode a run.
enum class Mode {
  usage,          // no files and no mode: the short usage, exit 2
  demo,           // --demo [DIR]: the test chart through every preset
  convert,        // INPUT OUTPUT
  batch,          // -o DIR INPUT...
  contact_sheet,  // --contact-sheet INPUT OUTPUT
  print_lut,
  serve,
  list_presets,
  list_codecs,
  version,
  help,
};

struct Options {
  Mode mode = Mode::usage;
  std::optional<std::string> preset;  // a preset's name
  bool all_presets = false;           // --preset all: one output per preset
  std::optional<std::array<int32_t, 3>> rgb;
  int threads = 1;  // of the host's pool, the calling thread counted
  bool no_threads = false;
  std::string plugin;  // --plugin's value, then the plug-in found
  int strength = 100;  // percent: the host's mix after the plug-in's fill
  std::optional<std::string> output_dir;
  bool recursive = false;  // -r: a folder's sub-folders too
  ProgressChoice progress = ProgressChoice::by_default;
  bool quiet = false;
  bool verbose = false;  // the libraries' own messages too
  bool timings = false;
  bool in_place = false;    // an output may replace one of the inputs
  bool no_clobber = false;  // an output that exists is left alone
  bool force = false;       // picture or video data to a terminal too
  int port = 8742;
  VideoFormat lut;  // depth, range and matrix for --print-lut
  bool lut_options = false;  // --range, --bits or --matrix given
  JobOptions job;
  std::vector<std::string> files;
};

// Throws UsageError naming what is wrong.
Options parse_options(int argc, char **argv);

// The --help text.
const char *usage_text();
// What a bare morvane-run prints: what it is, a few examples, where the rest is.
const char *short_usage_text();

}  // namespace morvane
