// The one-shot modes and the settings every mode starts from.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "host/colour/video_format.h"

namespace morvane {

class FilterHost;

// The tint as the options choose it, on a host fresh from its start values.
void apply_settings(FilterHost &host, const Options &o);

// --list-presets: name, English name, the plug-in's label and the colour.
std::string list_presets(FilterHost &host);

// --print-lut: the chroma every tinted pixel gets, as samples of the given
// depth, range and matrix, and luma as it is (y=val: lutyuv would clip it
// to 16-235): what ffmpeg's lutyuv needs to give the same frames; below
// full strength each as the mix of the pixel's own sample with it.
std::string lut_text(FilterHost &host, VideoFormat format, int strength = 100);

// One component's lutyuv expression for the tint's `sample` at `strength`
// percent: the sample itself at 100, else the mix with lutyuv's `val`,
// rounded as the host rounds its mix.
std::string mixed_lut_value(int32_t sample, int strength);

// --list-codecs: the video encoders --codec takes, a name and its title a line.
std::string list_codecs();

// --version: morvane-run's and the plug-in's, said even when the plug-in is
// missing or does not load (`chosen` is --plugin's value, or empty), and the
// kernels this processor gets: the fill's as the plug-in chooses it (timed
// again here), the video converters'.
std::string version_text(const std::string &chosen);

}  // namespace morvane
