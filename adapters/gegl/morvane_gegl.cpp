// Morvane as the GEGL operation morvane:tint: the module that GEGL loads from
// GEGL_PATH or its plug-in folders (the gegl command, GIMP's filters). A
// point filter on R'G'B'A float in the input's own colour space; each chunk
// GEGL hands it goes through the plug-in on the same host side as
// morvane-run: the tint set through func_update, applied by func_proc, the
// chunk converted to the host's YC pixels and back, alpha copied.
//
// Properties, which GEGL's UI generators turn into a list and sliders:
//   preset   custom (the default: the colour on R, G, B) or a preset's name
//   r, g, b  the tint's colour, 0 to 255 as the plug-in's track bars
//
// GEGL calls process from several threads at once on one operation, one
// chunk each: every call takes a host record of its own (SharedFilter),
// and GEGL's threads are the only ones, since its chunks are tiles too
// small for bands of their own.
#include <gegl-plugin.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/filter/shared_filter.h"
#include "host/filter/tint.h"
#include "host/plugin/plugin.h"
#include "host/plugin/plugin_path.h"
#include "host/plugin/presets.h"
#include "host/threads/shared_bands.h"

#ifndef MORVANE_PLUGIN_FROM_GEGL
#error "MORVANE_PLUGIN_FROM_GEGL: the installed plug-in folder relative to the installed GEGL module folder"
#endif

extern "C" {
G_MODULE_EXPORT const GeglModuleInfo *gegl_module_query(GTypeModule *module);
G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule *module);
}

namespace morvane::gegl {
namespace {

enum { PROP_0, PROP_PRESET, PROP_R, PROP_G, PROP_B };

// What the module found when GEGL registered it: the plug-in, and the one
// thread's bands every call may use.
struct Module {
  std::string plugin;
  std::shared_ptr<SharedBands> bands = std::make_shared<SharedBands>(1);
  GType preset_type = 0;
  TintSetting start;
};

// GEGL's module entry takes no state of ours, nor does a GObject class:
// what registration finds lives here while the module is loaded (GEGL
// keeps its modules for the process's life).
Module &module() {
  static Module m;
  return m;
}

// The preset list: custom, then the plug-in's presets in check-box order,
// a value being its check box (0 for custom); nicks are what `gegl` takes.
const GEnumValue *preset_values() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> l;
    for (const Preset &p : presets) {
      std::string s = p.english;
      s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
      l.push_back(s);
    }
    return l;
  }();
  static const std::vector<GEnumValue> values = [] {
    std::vector<GEnumValue> v{{0, "Custom (R, G, B)", custom_preset}};
    for (size_t i = 0; i < std::size(presets); i++) v.push_back({presets[i].check_box, labels[i].c_str(), presets[i].name});
    v.push_back({0, nullptr, nullptr});
    return v;
  }();
  return values.data();
}

const Preset *preset_of_box(int box) {
  for (const Preset &p : presets)
    if (p.check_box == box) return &p;
  return nullptr;
}

// The operation's own state, beside GEGL's instance record.
struct State {
  std::mutex mutex;  // the settings: GEGL sets them on one thread, its workers read them
  TintSetting setting = module().start;
  std::once_flag made;
  std::unique_ptr<SharedFilter> filter;  // on the first chunk
};

struct MorvaneTint {
  GeglOperationPointFilter parent_instance;
  State *state;
};

struct MorvaneTintClass {
  GeglOperationPointFilterClass parent_class;
};

gpointer parent_class = nullptr;

State &state_of(gpointer object) { return *reinterpret_cast<MorvaneTint *>(object)->state; }

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  State &s = state_of(object);
  std::lock_guard lock(s.mutex);
  switch (id) {
    case PROP_PRESET:
      s.setting.preset = preset_of_box(g_value_get_enum(value));
      break;
    case PROP_R:
    case PROP_G:
    case PROP_B:
      s.setting.rgb[id - PROP_R] = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  State &s = state_of(object);
  std::lock_guard lock(s.mutex);
  switch (id) {
    case PROP_PRESET:
      g_value_set_enum(value, s.setting.preset ? s.setting.preset->check_box : 0);
      break;
    case PROP_R:
    case PROP_G:
    case PROP_B:
      g_value_set_int(value, s.setting.rgb[id - PROP_R]);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject *object) {
  delete reinterpret_cast<MorvaneTint *>(object)->state;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// The input's own R'G'B' (sRGB unless the picture says otherwise), so that
// no other colour space comes between the picture and the tint.
void prepare(GeglOperation *operation) {
  const Babl *source = gegl_operation_get_source_format(operation, "input");
  const Babl *format = babl_format_with_space("R'G'B'A float", source ? babl_format_get_space(source) : nullptr);
  gegl_operation_set_format(operation, "input", format);
  gegl_operation_set_format(operation, "output", format);
}

// One chunk: `samples` pixels of the roi's rows (its width a row when they
// are whole rows, else one row of them).
gboolean process(GeglOperation *operation, void *in, void *out, glong samples, const GeglRectangle *roi, gint) {
  State &s = state_of(operation);
  try {
    std::call_once(s.made, [&] { s.filter = std::make_unique<SharedFilter>(module().plugin, module().bands); });
    TintSetting setting;
    {
      std::lock_guard lock(s.mutex);
      setting = s.setting;
    }
    if (setting.preset) setting.rgb = {};
    const bool rows = roi && roi->width > 0 && glong(roi->width) * roi->height == samples;
    const int32_t width = rows ? roi->width : int32_t(samples), height = rows ? roi->height : 1;
    SharedFilter::Call call = s.filter->call(setting);
    tint_rgba_float(call.host(), static_cast<const float *>(in), static_cast<float *>(out), width, height, call.yc());
    return TRUE;
  } catch (const std::exception &e) {
    g_warning("morvane:tint: %s", e.what());
    return FALSE;
  }
}

void class_init(gpointer klass, gpointer) {
  parent_class = g_type_class_peek_parent(klass);
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | GEGL_PARAM_PAD_INPUT);
  const std::string blurb = "a preset (" + preset_names() + "), or custom for the colour on R, G and B";
  g_object_class_install_property(
      object_class, PROP_PRESET,
      g_param_spec_enum("preset", "Preset", blurb.c_str(), module().preset_type, 0, flags));
  const char *names[3] = {"r", "g", "b"}, *nicks[3] = {"R", "G", "B"};
  const char *blurbs[3] = {"red of the tint, 0 to 255 (with preset custom)",
                           "green of the tint, 0 to 255 (with preset custom)",
                           "blue of the tint, 0 to 255 (with preset custom)"};
  for (int i = 0; i < 3; i++) {
    GParamSpec *spec = gegl_param_spec_int(names[i], nicks[i], blurbs[i], 0, 255, module().start.rgb[size_t(i)], 0,
                                           255, 1.0, flags);
    gegl_param_spec_int_set_steps(GEGL_PARAM_SPEC_INT(spec), 1, 16);
    g_object_class_install_property(object_class, PROP_R + i, spec);
  }

  GeglOperationClass *operation_class = GEGL_OPERATION_CLASS(klass);
  operation_class->prepare = prepare;
  operation_class->opencl_support = FALSE;
  GEGL_OPERATION_POINT_FILTER_CLASS(klass)->process = process;
  gegl_operation_class_set_keys(
      operation_class, "name", "morvane:tint", "title", "Morvane Tint", "categories", "color", "description",
      "Every pixel keeps its brightness and takes the colour of one tint, a preset or R, G, B, through the "
      "Morvane plug-in",
      nullptr);
}

void instance_init(GTypeInstance *instance, gpointer) { reinterpret_cast<MorvaneTint *>(instance)->state = new State; }

// Finds and checks the plug-in; false, said on standard error, when there is none to use.
bool find(Module &m) {
  try {
    // An object of this file, not an entry: every GEGL module exports
    // gegl_module_register, and the loader may answer for another's.
    m.plugin = find_plugin(library_plugin_search(&m,
                                                 {std::string(MORVANE_PLUGIN_FROM_GEGL) + "/morvane.so",
                                                  "../morvane.so"}));
    const LoadedPlugin checked(m.plugin);
    m.start = start_setting(checked.descriptor());
    return true;
  } catch (const std::exception &e) {
    g_printerr("morvane:tint is not registered: %s\n", e.what());
    return false;
  }
}

}  // namespace
}  // namespace morvane::gegl

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo *gegl_module_query(GTypeModule *) {
  static const GeglModuleInfo info = {GEGL_MODULE_ABI_VERSION};
  return &info;
}

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule *type_module) {
  using namespace morvane::gegl;
  Module &m = module();
  // Another copy in another of GEGL's folders (the package's and the
  // user's) came first: GLib would refuse this one's types with warnings.
  // (GEGL unloads a module between uses and loads it again: its own types
  // are then registered anew.)
  const GType registered = g_type_from_name("MorvaneTint");
  if (registered && g_type_get_plugin(registered) != G_TYPE_PLUGIN(type_module)) {
    const std::filesystem::path own = morvane::library_plugin_search(&m, {}).own_file;
    g_printerr("morvane:tint is registered already, by another copy of its module: %s is not used\n",
               own.empty() ? "this one" : own.c_str());
    return TRUE;  // loaded, with nothing of its own, so that GEGL adds no load error
  }
  if (!find(m)) return FALSE;
  m.preset_type = g_type_module_register_enum(type_module, "MorvaneTintPreset", preset_values());
  const GTypeInfo info = {sizeof(MorvaneTintClass), nullptr, nullptr, class_init, nullptr, nullptr,
                          sizeof(MorvaneTint),       0,       instance_init, nullptr};
  g_type_module_register_type(type_module, GEGL_TYPE_OPERATION_POINT_FILTER, "MorvaneTint", &info, GTypeFlags(0));
  return TRUE;
}

}  // extern "C"
