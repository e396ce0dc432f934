#include "cli/modes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "formats/video/ffmpeg_encoders.h"
#include "host/plugin/plugin_path.h"
#include "host/colour/color_model.h"
#include "host/colour/convert.h"
#include "host/plugin/fill_choice.h"
#include "host/filter/filter_host.h"
#include "host/plugin/presets.h"
#include "host/plugin/labels.h"
#include "system/text.h"

namespace morvane {

void apply_settings(FilterHost &host, const Options &o) {
  if (o.preset && !o.all_presets) host.choose_preset(find_preset(*o.preset)->check_box);
  if (o.rgb) host.set_rgb((*o.rgb)[0], (*o.rgb)[1], (*o.rgb)[2]);
  if (o.no_threads) host.set_multi_thread(false);
  host.set_strength(o.strength);
}

// The columns after the labels line up on a terminal, where each of the
// labels' Japanese characters takes two.
std::string list_presets(FilterHost &host) {
  const FILTER &d = host.descriptor();
  std::vector<std::string> labels;
  size_t widest = 0;
  for (const auto &p : presets) {
    labels.push_back(from_shift_jis(d.check_name[p.check_box]));
    widest = std::max(widest, display_width(labels.back()));
  }
  std::string text;
  for (size_t i = 0; i < std::size(presets); i++) {
    const Preset &p = presets[i];
    host.choose_preset(p.check_box);
    const auto rgb = host.rgb();
    char names[64], colour[64];
    std::snprintf(names, sizeof names, "%-10s %-16s ", p.name, p.english);
    std::snprintf(colour, sizeof colour, "  R %3d  G %3d  B %3d\n", rgb[0], rgb[1], rgb[2]);
    text += names + labels[i] + std::string(widest - display_width(labels[i]), ' ') + colour;
  }
  return text;
}

namespace {

// "round((val-128)*4096/224)": lutyuv's val on the host's scale, rounded as
// its tables round (lround, as ffmpeg's round()), in the same order of operations.
std::string on_host_scale(double low, double span) {
  return "round((val-" + std::to_string(std::lround(low)) + ")*" + std::to_string(YC_ONE) + "/" +
         std::to_string(std::lround(span)) + ")";
}

// "128+floor((C)*224/4096+0.5)": a value C of the host's scale back to a sample, rounded half up.
std::string to_sample(const std::string &value, double low, double span) {
  return std::to_string(std::lround(low)) + "+floor((" + value + ")*" + std::to_string(std::lround(span)) + "/" +
         std::to_string(YC_ONE) + "+0.5)";
}

}  // namespace

std::string mixed_lut_value(int16_t tint, int32_t sample, int strength, const SampleScale &scale) {
  if (strength >= 100) return std::to_string(sample);
  if (strength <= 0) return "val";
  // the host's mix on its scale, rounded half away from zero (its rule, and ffmpeg's round())
  const std::string own = on_host_scale(scale.chroma_mid, scale.chroma_span);
  return to_sample(own + "+round((" + std::to_string(tint) + "-" + own + ")*" + std::to_string(strength) + "/100)",
                   scale.chroma_mid, scale.chroma_span);
}

std::string lut_luma(const VideoFormat &format) {
  // val where every sample comes back from the host's scale as it was (to 12 bits), else its trip there and back
  const SampleScale s = sample_scale(format);
  const int32_t top = (1 << format.bits) - 1;
  for (int32_t v = 0; v <= top; v++) {
    const long y = std::lround((v - s.luma_low) * YC_ONE / s.luma_span);
    const double back = std::clamp(s.luma_low + std::floor(y * s.luma_span / YC_ONE + 0.5), 0.0, double(top));
    if (back != v) return to_sample(on_host_scale(s.luma_low, s.luma_span), s.luma_low, s.luma_span);
  }
  return "val";
}

std::string list_codecs() {
  const std::vector<EncoderName> encoders = video_encoders();
  size_t widest = 0;
  for (const EncoderName &e : encoders) widest = std::max(widest, e.name.size());
  std::string text;
  for (const EncoderName &e : encoders) text += e.name + std::string(widest + 2 - e.name.size(), ' ') + e.title + "\n";
  return text;
}

std::string lut_text(FilterHost &host, VideoFormat format, int strength) {
  format.width = format.height = 1;
  format.log2_chroma_w = format.log2_chroma_h = 0;
  const VideoConverter convert(format);
  std::vector<YC_PIXEL> yc(1, YC_PIXEL{0, 0, 0});
  host.set_matrix(format.matrix);
  host.tint(yc.data(), 1, 1, 1);
  const SampleScale scale = sample_scale(format);
  return "lutyuv=y=" + lut_luma(format) + ":u=" + mixed_lut_value(yc[0].cb, convert.chroma_sample(yc[0].cb), strength, scale) +
         ":v=" + mixed_lut_value(yc[0].cr, convert.chroma_sample(yc[0].cr), strength, scale) + "\n";
}

namespace {

std::string plugin_line(const std::string &chosen) {
  try {
    const std::string plugin = find_plugin(plugin_search(chosen));
    return plugin_information(plugin) + " (" + plugin + ")";
  } catch (const PluginNotFound &e) {
    return "not found; " + e.places;
  } catch (const std::runtime_error &e) {
    return e.what();
  }
}

}  // namespace

std::string version_text(const std::string &chosen) {
  return "morvane-run " MORVANE_VERSION "\nplug-in: " + plugin_line(chosen) +
         "\nfill kernel on this processor: " + describe(fill_choice_here()) +
         "\nvideo conversions: " + describe(convert_choice()) + "\n";
}

}  // namespace morvane
