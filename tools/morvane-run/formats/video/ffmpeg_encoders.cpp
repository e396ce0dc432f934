/*
 * Turns an encoder's name and the user's settings for it into an AVCodec and the options to open
 * it with. encoder_named finds the codec, check_video_settings throws on a choice that codec
 * cannot take, and video_quality_options then writes the choice into the context and the
 * dictionary. That last step repeats none of the checks, so it relies on the choice having passed
 * them. The rules hang on encoder names: an encoder's quality range, preset option and option
 * branch sit in separate functions and have to agree. No state is kept between calls.
 */
#include "formats/video/ffmpeg_encoders.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "system/text.h"

namespace morvane {
namespace {

// Runs from fastest to slowest, the order in which error messages list them. Both x264 and x265
// are checked against this one list.
const char *const x264_presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// Compares the encoder's name, not its codec id, since two encoders of one codec can take
// different options.
bool named(const AVCodec *codec, const char *name) { return std::strcmp(codec->name, name) == 0; }

std::string x264_preset_names() {
  std::string text;
  for (const char *p : x264_presets) text += (text.empty() ? "" : ", ") + std::string(p);
  return text;
}


bool x26x(const AVCodec *codec) { return named(codec, "libx264") || named(codec, "libx265"); }

// MPEG-1, MPEG-2 and MPEG-4 part 2: a constant quantiser as their quality.
bool mpeg_family(AVCodecID id) {
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4;
}

// The encoder's own option of that name, or null.
const AVOption *private_option(const AVCodec *codec, const char *name) {
  if (!codec->priv_class) return nullptr;
  // No encoder instance exists yet, so the search is given the address of the class pointer in
  // place of an object, which AV_OPT_SEARCH_FAKE_OBJ permits. The cast is there for the function's
  // signature; the search writes nothing.
  return av_opt_find(const_cast<const AVClass **>(&codec->priv_class), name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// The option a speed preset sets: x264's and x265's and SVT-AV1's preset,
// libvpx's and libaom's cpu-used; null for an encoder with none.
const char *preset_option(const AVCodec *codec) {
  if (x26x(codec) || named(codec, "libsvtav1")) return "preset";
  if (named(codec, "libvpx") || named(codec, "libvpx-vp9") || named(codec, "libaom-av1")) return "cpu-used";
  return nullptr;
}

// A numbered preset's range, as the encoder's option gives it (SVT-AV1's -1 is "its own default", not a preset).
QualityRange preset_range(const AVCodec *codec, const char *option) {
  const AVOption *o = private_option(codec, option);
  // Without the option the range is 0 to 0, so check_video_settings would then accept no preset
  // but 0.
  if (!o) return {0, 0};
  const int lowest = int(o->min), highest = int(o->max);
  return {named(codec, "libsvtav1") ? std::max(lowest, 0) : lowest, highest};
}

std::optional<int> whole_number(const std::string &text) {
  int value = 0;
  // The number has to fill the whole text: "8" and "-5" pass, while "", "8x", "+8" and a value too
  // large for int give nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool lossless_only(const AVCodec *codec) {
  const AVCodecDescriptor *d = avcodec_descriptor_get(codec->id);
  // A codec with both a lossless and a lossy mode, as H.264 has, does not count: its encoders
  // still have a quality to set.
  return codec->id == AV_CODEC_ID_RAWVIDEO || (d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY));
}

bool in_software(const AVCodec *c) {
  if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL)) return false;
  const std::string name = c->name;
  // These are ruled out by wrapper or name, before their formats are looked at. The length test
  // keeps size() - 4 from wrapping round on a short name.
  if ((c->wrapper_name && std::strcmp(c->wrapper_name, "qsv") == 0) ||
      (name.size() > 4 && name.compare(name.size() - 4, 4, "_omx") == 0))
    return false;
  // An encoder that lists no formats counts as software. Otherwise one format that is not a
  // hardware surface is enough.
  if (!c->pix_fmts) return true;
  for (const AVPixelFormat *p = c->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
    if (!(av_pix_fmt_desc_get(*p)->flags & AV_PIX_FMT_FLAG_HWACCEL)) return true;
  return false;
}

}  // namespace

const AVCodec *encoder_named(const std::string &name, AVMediaType kind) {
  // An encoder's own name wins over a codec's. "libx264" is found at once; "h264" goes through the
  // codec descriptor to FFmpeg's default encoder for that id.
  const AVCodec *c = avcodec_find_encoder_by_name(name.c_str());
  if (!c)
    if (const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(name.c_str())) c = avcodec_find_encoder(d->id);
  // "opus" and "vorbis" name FFmpeg's experimental encoders as well as the codecs: the codec's well-kept one is meant
  if (c && (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
    if (const AVCodec *kept = avcodec_find_encoder(c->id); kept && !(kept->capabilities & AV_CODEC_CAP_EXPERIMENTAL)) c = kept;
  // The kind is tested last, so an audio encoder's name asked for as video gives null, just as an
  // unknown name does.
  return c && c->type == kind ? c : nullptr;
}

std::vector<EncoderName> video_encoders() {
  std::vector<EncoderName> found;
  // The iterator keeps its place in this pointer, which must start as null.
  void *at = nullptr;
  while (const AVCodec *c = av_codec_iterate(&at))
    if (av_codec_is_encoder(c) && c->type == AVMEDIA_TYPE_VIDEO && in_software(c))
      found.push_back({c->name, c->long_name ? c->long_name : ""});
  return found;
}

std::string no_encoder_named(const std::string &typed, AVMediaType kind) {
  std::vector<std::string> known;
  if (kind == AVMEDIA_TYPE_VIDEO) {
    // Suggestions for video leave out hardware and experimental encoders, so a mistyped name is
    // not answered with one that --codec does not offer. Other kinds are matched against each
    // encoder FFmpeg has.
    for (const EncoderName &e : video_encoders()) known.push_back(e.name);
  } else {
    void *at = nullptr;
    while (const AVCodec *c = av_codec_iterate(&at))
      if (av_codec_is_encoder(c) && c->type == kind) known.push_back(c->name);
  }
  return std::string("no ") + av_get_media_type_string(kind) + " encoder named '" + typed + "'" +
         did_you_mean(nearest_names(typed, known));
}

std::optional<QualityRange> crf_range(const AVCodec *codec) {
  if (x26x(codec)) return QualityRange{0, 51};
  if (named(codec, "libsvtav1")) return QualityRange{1, 63};  // 0 would be its own default
  if (mpeg_family(codec->id)) return QualityRange{1, 31};     // the quantiser
  // The fixed ranges above come first and override what the encoder's option says. Here a negative
  // minimum is raised to 0, so an option from -1 to 63 becomes 0 to 63. A maximum over 1000 is not
  // taken as a real range, and the encoder then counts as having no constant quality.
  if (const AVOption *o = private_option(codec, "crf"); o && o->max <= 1000)
    return QualityRange{std::max(0, int(std::ceil(o->min))), int(o->max)};
  return std::nullopt;
}

bool preset_of_some_encoder(const std::string &value) {
  // Any whole number passes, even one no encoder takes; its range is checked in
  // check_video_settings, once the encoder is known.
  return whole_number(value) || std::find(std::begin(x264_presets), std::end(x264_presets), value) != std::end(x264_presets);
}

std::string no_preset_named(const std::string &value) {
  const std::vector<std::string> names(std::begin(x264_presets), std::end(x264_presets));
  return "--encoder-preset wants x264's and x265's " + x264_preset_names() +
         ", or a number for libsvtav1, libvpx and libaom-av1, not '" + value + "'" + did_you_mean(nearest_names(value, names));
}

void check_video_settings(const AVCodec *codec, const EncoderChoice &choice) {
  const std::string name = codec->name;
  if (choice.crf && choice.bitrate) throw std::runtime_error("--crf and --video-bitrate both set the quality: give one");
  if (choice.crf) {
    // The range decides both whether --crf is possible and which values are. For libsvtav1 it is 1
    // to 63, so 0 throws here and does not quietly select the encoder's default.
    const std::optional<QualityRange> range = crf_range(codec);
    if (!range)
      throw std::runtime_error(name + (lossless_only(codec) ? " is lossless: it has no quality to set with --crf"
                                                             : " has no constant quality to set with --crf: give --video-bitrate"));
    if (*choice.crf < range->lowest || *choice.crf > range->highest)
      throw std::runtime_error(name + " takes --crf " + std::to_string(range->lowest) + " to " + std::to_string(range->highest) +
                               (mpeg_family(codec->id) ? " (its quantiser)" : "") + ", not " + std::to_string(*choice.crf));
  }
  if (choice.bitrate && lossless_only(codec)) throw std::runtime_error(name + " is lossless: it takes no --video-bitrate");
  if (choice.preset) {
    const char *option = preset_option(codec);
    if (!option)
      throw std::runtime_error(name + " has no speed preset: --encoder-preset is for libx264, libx265, libsvtav1, libvpx, "
                               "libvpx-vp9 and libaom-av1");
    if (x26x(codec)) {
      // A number such as "5" passes preset_of_some_encoder but is refused here, because x264 and
      // x265 are given names.
      if (std::find(std::begin(x264_presets), std::end(x264_presets), *choice.preset) == std::end(x264_presets))
        throw std::runtime_error(name + " takes --encoder-preset " + x264_preset_names() + ", not '" + *choice.preset + "'");
    } else {
      const QualityRange r = preset_range(codec, option);
      const std::optional<int> n = whole_number(*choice.preset);
      if (!n || *n < r.lowest || *n > r.highest)
        throw std::runtime_error(name + " takes --encoder-preset " + std::to_string(r.lowest) + " to " +
                                 std::to_string(r.highest) + " (its " + option + ", higher is faster), not '" +
                                 *choice.preset + "'");
    }
  }
}

void check_frame_size(const AVCodec *codec, int width, int height) {
  // One short side is enough to refuse: 1920x32 throws although its width is fine.
  if (named(codec, "libsvtav1") && (width < 64 || height < 64))
    throw std::runtime_error("libsvtav1 takes frames of 64x64 at least, not " + std::to_string(width) + "x" +
                             std::to_string(height) + ": choose another --codec (libaom-av1)");
}

void video_quality_options(AVCodecContext *e, const AVCodec *codec, const EncoderChoice &choice, AVDictionary **opts) {
  // A bit rate suppresses the crf entry, fallback included, so the encoder is not handed two
  // competing quality targets.
  auto crf = [&](int fallback) {
    if (!choice.bitrate) av_dict_set_int(opts, "crf", choice.crf.value_or(fallback), 0);
  };
  if (choice.bitrate) e->bit_rate = *choice.bitrate;
  if (x26x(codec)) {
    crf(18);
    // The dictionary copies the strings it is given, so the temporary from value_or may end with
    // this statement.
    av_dict_set(opts, "preset", choice.preset.value_or("medium").c_str(), 0);
  } else if (named(codec, "libvpx-vp9") || named(codec, "libvpx")) {
    crf(named(codec, "libvpx") ? 10 : 24);
    if (!choice.bitrate) av_dict_set(opts, "b", "0", 0);  // constant quality alone
    av_dict_set(opts, "row-mt", "1", 0);
    av_dict_set(opts, "deadline", "good", 0);
    av_dict_set(opts, "cpu-used", choice.preset.value_or("4").c_str(), 0);
  } else if (named(codec, "libsvtav1") || named(codec, "libaom-av1")) {
    crf(28);
    // With no preset asked, nothing is set and the encoder's own default speed applies, unlike the
    // branches above, which name one.
    if (choice.preset) av_dict_set(opts, preset_option(codec), choice.preset->c_str(), 0);
  } else if (mpeg_family(codec->id)) {
    if (!choice.bitrate) {
      e->flags |= AV_CODEC_FLAG_QSCALE;  // --crf is the quantiser, 1 to 31
      // global_quality is in lambda units, not quantiser steps. FF_QP2LAMBDA is 118, so the
      // default quantiser 3 is stored as 354.
      e->global_quality = FF_QP2LAMBDA * choice.crf.value_or(3);
    }
  } else if (choice.crf) {
    // There is no fallback for other encoders: without --crf they keep their own default quality.
    av_dict_set_int(opts, "crf", *choice.crf, 0);
  }
}

std::optional<int64_t> parse_bitrate(const std::string &text) {
  double value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop == text.data()) return std::nullopt;
  std::string unit(stop, end);
  // A scale of 0 marks an unknown unit. The unit is whatever follows the number and must match
  // exactly, so "128kb" is refused.
  double scale = unit.empty() ? 1 : unit == "k" || unit == "K" ? 1e3 : unit == "M" || unit == "m" ? 1e6 : 0;
  const double bits = value * scale;
  // Written as a negated comparison so that NaN, which from_chars can parse, is refused too.
  // "2.5M" gives 2500000, while "500" and "0.5k" fall below 1000. The upper bound also keeps the
  // rounding within int64_t.
  if (scale == 0 || !(bits >= 1000) || bits > 1e10) return std::nullopt;
  return int64_t(std::llround(bits));
}

}  // namespace morvane
