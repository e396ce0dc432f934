// The one-shot modes and the settings every mode starts from.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "host/colour/convert.h"
#include "host/colour/video_format.h"

namespace morvane {

class FilterHost;

// The tint as the options choose it, on a host fresh from its start values.
void apply_settings(FilterHost &host, const Options &o);

// --list-presets: name, English name, the plug-in's label and the colour.
std::string list_presets(FilterHost &host);

// --print-lut: the chroma every tinted pixel gets, as samples of the given
// depth, range and matrix, and luma as a run gives it (y=val to 12 bits:
// lutyuv would clip it to 16-235): what ffmpeg's lutyuv needs to give the
// same frames; below full strength each as the mix of the pixel's own sample with it.
std::string lut_text(FilterHost &host, VideoFormat format, int strength = 100);

// One component's lutyuv expression for the tint's `sample` (`tint` on the
// host's scale) at `strength` percent: the sample itself at 100, `val` at
// 0, else the host's mix of lutyuv's `val` with the tint, step for step as
// a run makes it: val to the host's scale, the mix rounded there, back to
// a sample.
std::string mixed_lut_value(int16_t tint, int32_t sample, int strength, const SampleScale &scale);
// lutyuv's luma expression: val where the host's scale gives every sample
// back as it was (to 12 bits), else the sample's trip there and back.
std::string lut_luma(const VideoFormat &format);

// --list-codecs: the video encoders --codec takes, a name and its title a line.
std::string list_codecs();

// --version: morvane-run's and the plug-in's, said even when the plug-in is
// missing or does not load (`chosen` is --plugin's value, or empty), and the
// kernels this processor gets: the fill's as the plug-in chooses it (timed
// again here), the video converters'.
std::string version_text(const std::string &chosen);

}  // namespace morvane
