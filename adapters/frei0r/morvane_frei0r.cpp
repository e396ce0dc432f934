// Morvane as a frei0r filter: the adapter that ffmpeg's frei0r filter, MLT's
// frei0r module (Kdenlive, Shotcut, melt) and GStreamer's frei0r elements
// load as morvane.so from their frei0r folder. It is a host of the plug-in
// like morvane-run, on the same host side: the plug-in found from this
// file's own folder (or MORVANE_PLUGIN), one host record per concurrent
// call, the tint set through func_update and applied by func_proc, frames
// converted between RGBA8888 and the host's YC pixels, alpha copied.
//
// Parameters, in frei0r's order (ffmpeg takes them by position, MLT and
// GStreamer by name):
//   0 preset  string  a preset's name, or "custom" (the default) for R, G, B
//   1 R       double  the tint's red, 0 to 1 for 0 to 255 on the track bar
//   2 G       double  green
//   3 B       double  blue
//
// What the hosts do that frei0r's rules do not say, and this file allows for:
//   - f0r_init's result: ffmpeg fails on a negative one, GStreamer on 0 and
//     MLT looks at none; a plug-in that is not there gives 0 and makes every
//     f0r_construct fail, which all three report.
//   - MLT calls f0r_init for every filter it makes and f0r_deinit before it
//     destroys that filter's instances; so initialisation is counted, and an
//     instance keeps what it uses.
//   - MLT runs the slices of one frame on one instance at once (its
//     "threads" property): f0r_update takes a host record of its own each
//     call and only reads the instance's settings.
//   - GStreamer 1.22 hands a running element's new string as the text
//     itself, not the address of its pointer as the header asks (and as it
//     does itself when it makes the instance): string_parameter reads both.
// frei0r.h declares its entries without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/filter/shared_filter.h"
#include "host/filter/tint.h"
#include "host/plugin/plugin.h"
#include "host/plugin/plugin_path.h"
#include "host/plugin/presets.h"
#include "host/threads/shared_bands.h"

#ifndef MORVANE_PLUGIN_FROM_FREI0R
#error "MORVANE_PLUGIN_FROM_FREI0R: the installed plug-in folder relative to the installed frei0r folder"
#endif

namespace morvane::frei0r {
namespace {

void say(const std::string &message) { std::fprintf(stderr, "morvane (frei0r): %s\n", message.c_str()); }

// What f0r_init finds: the plug-in's path and the pool its instances share.
struct Module {
  std::string plugin;
  std::shared_ptr<SharedBands> bands;
};

// The one piece of process state frei0r leaves room for: f0r_init takes no
// argument and hands nothing back, so what it makes lives here until the
// last f0r_deinit.
class Registry {
 public:
  int init() {
    std::lock_guard lock(mutex_);
    if (inits_++ == 0) module_ = load();
    return module_ ? 1 : 0;
  }
  void deinit() {
    std::lock_guard lock(mutex_);
    if (inits_ > 0 && --inits_ == 0) module_.reset();
  }
  std::shared_ptr<const Module> module() {
    std::lock_guard lock(mutex_);
    return module_;
  }

 private:
  std::shared_ptr<const Module> load() {
    try {
      // An object of this file, not an entry: every frei0r plug-in exports
      // f0r_init, and a host that loads them into one scope may have the
      // loader answer for another's.
      const std::string path = find_plugin(library_plugin_search(
          this,
          {std::string(MORVANE_PLUGIN_FROM_FREI0R) + "/morvane.so", "../morvane.so"}));
      const LoadedPlugin checked(path);  // loads, and is Morvane-shaped, or throws
      const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
      return std::make_shared<const Module>(Module{path, std::make_shared<SharedBands>(threads)});
    } catch (const std::exception &e) {
      say(e.what());
      return nullptr;
    }
  }

  std::mutex mutex_;
  int inits_ = 0;
  std::shared_ptr<const Module> module_;
};

Registry &registry() {
  static Registry r;
  return r;
}

const std::string &preset_explanation() {
  static const std::string text = "a preset (" + preset_names() + "), or " + custom_preset +
                                  " (the default) for the colour on R, G and B";
  return text;
}

constexpr const char *channel_names[3] = {"R", "G", "B"};
constexpr const char *channel_explanations[3] = {
    "red of the tint, 0 to 1 for the track bar's 0 to 255 (with preset custom)",
    "green of the tint, 0 to 1 for the track bar's 0 to 255 (with preset custom)",
    "blue of the tint, 0 to 1 for the track bar's 0 to 255 (with preset custom)"};

// Up to `n` bytes from `address`, read through the kernel a page at a time,
// so that memory that is not mapped ends the reading instead of faulting;
// how many were read, or -1 when the kernel will read none of this
// process's memory (a filter on its system calls).
long read_mapped(const void *address, char *to, size_t n) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t got = 0;
  while (got < n) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address) + got;
    const size_t piece = std::min(n - got, page - at % page);
    iovec local{to + got, piece}, remote{reinterpret_cast<void *>(at), piece};
    const ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (read < 0) return got > 0 || errno == EFAULT ? long(got) : -1;
    got += size_t(read);
    if (size_t(read) < piece) break;
  }
  return long(got);
}

// The text at `address` up to its NUL, if one comes within readable memory
// and the length of any name worth reading.
std::optional<std::string> text_at(const void *address) {
  char text[256];
  const long got = read_mapped(address, text, sizeof text);
  const void *end = got > 0 ? std::memchr(text, 0, size_t(got)) : nullptr;
  if (!end) return std::nullopt;
  return std::string(text, size_t(static_cast<const char *>(end) - text));
}

bool names_preset(const std::optional<std::string> &text) {
  return text && !text->empty() && preset_parameter(*text);
}
bool printable(const std::optional<std::string> &text) {
  return text && !text->empty() && std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The text a string parameter gives: `param` is the address of its pointer
// (frei0r's rule), or else the text itself (GStreamer's running element).
// Either reading may find text in memory, so a name that names a preset
// decides, the rule's first: a text's bytes read as a pointer lead
// anywhere, while a pointer's bytes (an aligned address, its top bytes
// zero) spell no preset's name.
std::string string_parameter(const void *param) {
  const char *pointer = nullptr;
  const long got = read_mapped(param, reinterpret_cast<char *>(&pointer), sizeof pointer);
  if (got < 0) {  // no way to tell: the header's rule
    pointer = *static_cast<const char *const *>(param);
    return pointer ? pointer : "";
  }
  const bool whole = got == long(sizeof pointer);
  const std::optional<std::string> by_rule = whole && pointer ? text_at(pointer) : std::nullopt;
  if (names_preset(by_rule)) return *by_rule;
  const std::optional<std::string> itself = text_at(param);
  if (names_preset(itself)) return *itself;
  if (whole && (!pointer || by_rule == "")) return "";  // custom, by the rule
  // A name no preset has, said as it reads as one.
  if (printable(by_rule)) return *by_rule;
  if (itself && (itself->empty() || printable(itself))) return *itself;
  return by_rule.value_or("");
}

int32_t track_of(double unit) { return int32_t(std::lround(std::clamp(unit, 0.0, 1.0) * 255)); }

class Instance {
 public:
  Instance(std::shared_ptr<const Module> module, unsigned width, unsigned height)
      : module_(std::move(module)), filter_(module_->plugin, module_->bands), width_(int32_t(width)),
        height_(int32_t(height)), setting_(start_setting(filter_.descriptor())) {
    for (int i = 0; i < 3; i++) unit_[i] = setting_.rgb[size_t(i)] / 255.0;
  }

  void set(const void *param, int index) {
    std::lock_guard lock(mutex_);
    if (index == 0) {
      const std::string value = string_parameter(param);
      const auto preset = preset_parameter(value);
      if (!preset) {
        if (value != refused_)  // MLT sets every parameter for every frame: once is enough
          say("no preset named '" + value + "' (the presets: " + preset_names() + "; or " + custom_preset +
              "); the tint stays as it was");
        refused_ = value;
        return;
      }
      refused_.clear();
      preset_text_ = *preset ? (*preset)->name : custom_preset;
      setting_.preset = *preset;
    } else if (index >= 1 && index <= 3) {
      const double unit = *static_cast<const double *>(param);
      unit_[index - 1] = std::isfinite(unit) ? std::clamp(unit, 0.0, 1.0) : 0.0;
      setting_.rgb[size_t(index - 1)] = track_of(unit_[index - 1]);
    }
  }

  void get(void *param, int index) {
    std::lock_guard lock(mutex_);
    if (index == 0)
      *static_cast<const char **>(param) = preset_text_.c_str();
    else if (index >= 1 && index <= 3)
      *static_cast<double *>(param) = unit_[index - 1];
  }

  void update(const uint32_t *in, uint32_t *out) {
    TintSetting setting;
    {
      std::lock_guard lock(mutex_);
      setting = setting_;
    }
    if (setting.preset) setting.rgb = {};
    SharedFilter::Call call = filter_.call(setting);
    tint_rgba8(call.host(), reinterpret_cast<const uint8_t *>(in), reinterpret_cast<uint8_t *>(out), width_,
               height_, call.yc());
  }

  size_t bytes() const { return size_t(width_) * size_t(height_) * 4; }

 private:
  std::shared_ptr<const Module> module_;  // outlives f0r_deinit, as MLT needs
  SharedFilter filter_;
  int32_t width_, height_;
  std::mutex mutex_;  // the parameters, which a host may set while another instance's call reads
  TintSetting setting_;
  double unit_[3];
  std::string preset_text_ = custom_preset;
  std::string refused_;  // the last preset name refused
};

}  // namespace
}  // namespace morvane::frei0r

using morvane::frei0r::Instance;

extern "C" {

__attribute__((visibility("default"))) int f0r_init() { return morvane::frei0r::registry().init(); }

__attribute__((visibility("default"))) void f0r_deinit() { morvane::frei0r::registry().deinit(); }

__attribute__((visibility("default"))) void f0r_get_plugin_info(f0r_plugin_info_t *info) {
  info->name = "morvane";
  info->author = "the Morvane developers";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = MORVANE_VERSION_MAJOR;
  info->minor_version = MORVANE_VERSION_MINOR;
  info->num_params = 4;
  info->explanation =
      "Tints through the Morvane plug-in: every pixel keeps its brightness and takes the colour of one tint, a "
      "preset or R, G, B";
}

__attribute__((visibility("default"))) void f0r_get_param_info(f0r_param_info_t *info, int index) {
  if (index == 0) {
    info->name = "preset";
    info->type = F0R_PARAM_STRING;
    info->explanation = morvane::frei0r::preset_explanation().c_str();
  } else if (index >= 1 && index <= 3) {
    info->name = morvane::frei0r::channel_names[index - 1];
    info->type = F0R_PARAM_DOUBLE;
    info->explanation = morvane::frei0r::channel_explanations[index - 1];
  }
}

__attribute__((visibility("default"))) f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  const auto module = morvane::frei0r::registry().module();
  if (!module) return nullptr;  // f0r_init said why
  try {
    return new Instance(module, width, height);
  } catch (const std::exception &e) {
    morvane::frei0r::say(e.what());
    return nullptr;
  }
}

__attribute__((visibility("default"))) void f0r_destruct(f0r_instance_t instance) {
  delete static_cast<Instance *>(instance);
}

__attribute__((visibility("default"))) void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param,
                                                                int index) {
  if (instance && param) static_cast<Instance *>(instance)->set(param, index);
}

__attribute__((visibility("default"))) void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param,
                                                                int index) {
  if (instance && param) static_cast<Instance *>(instance)->get(param, index);
}

__attribute__((visibility("default"))) void f0r_update(f0r_instance_t instance, double, const uint32_t *inframe,
                                                       uint32_t *outframe) {
  if (!instance || !inframe || !outframe) return;
  auto *self = static_cast<Instance *>(instance);
  try {
    self->update(inframe, outframe);
  } catch (const std::exception &e) {
    // Nothing may cross into the host; the frame goes on as it came.
    morvane::frei0r::say(std::string("a frame passed untinted: ") + e.what());
    if (inframe != outframe) std::memcpy(outframe, inframe, self->bytes());
  }
}

}  // extern "C"
