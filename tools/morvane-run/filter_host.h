// The plug-in as morvane-run hosts it: loaded through the dynamic loader,
// its settings kept as the host application keeps them, HOST_FUNCS offered
// with the persistent pool of `Bands` for run_on_threads.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "bands.h"
#include "color.h"
#include "host.h"
#include "host_record.h"
#include "plugin_library.h"
#include "timings.h"

namespace morvane {

struct Preset {
  const char *name;  // on the command line
  const char *english;
  int32_t check_box;
};

inline constexpr Preset presets[] = {
    {"sepia", "sepia", 1},       {"bw", "black and white", 2}, {"vermilion", "vermilion", 3},
    {"crimson", "crimson", 4},   {"golden", "golden", 5},      {"lapis", "lapis blue", 6},
};
const Preset *find_preset(const std::string &name);

// The library loaded and checked to be Morvane-shaped; throws std::runtime_error otherwise.
class LoadedPlugin {
 protected:
  explicit LoadedPlugin(const std::string &plugin_path);
  PluginLibrary library_;
  const FILTER &descriptor_;
};

class FilterHost : private LoadedPlugin, private HostRecord {
 public:
  // Throws std::runtime_error when the plug-in cannot be loaded or is not Morvane-shaped.
  FilterHost(const std::string &plugin_path, Bands &bands);
  ~FilterHost();

  // Settings, changed as the host's controls change them: the value is
  // stored, then the plug-in is told with that control's change code.
  void choose_preset(int32_t check_box);
  void set_rgb(int32_t r, int32_t g, int32_t b);
  // One control moved as the user moves it in the host: track bar i to
  // `value`, check box i ticked or not; the plug-in hears the change code.
  void change_track(int32_t i, int32_t value);
  void change_check(int32_t i, bool on);
  std::array<int32_t, 7> checks() const { return check; }
  void set_multi_thread(bool on) { check[0] = on ? 1 : 0; }
  using HostRecord::reset_controls;
  // The matrix by which convert_rgb_to_yc gives the tint: the picture's own.
  void set_matrix(Matrix matrix);

  std::array<int32_t, 3> rgb() const { return track; }
  const FILTER &descriptor() const { return descriptor_; }
  Bands &bands() { return bands_; }
  // Where the time goes, when --timings asks; null otherwise.
  Timings *timings() const { return timings_; }
  void set_timings(Timings *timings) { timings_ = timings; }

  // Runs func_proc over one picture in place.
  void tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch);

  // The same, with the picture's YC pixels made and taken band by band:
  // `make(begin, end)` writes rows [begin, end) just before the plug-in's
  // worker fills them and `take(begin, end)` reads them just after, on that
  // worker's thread while the band is in its cache, so that the picture's
  // YC pixels make no round trip through memory. Without the multi-thread
  // box (or from a plug-in that fills without the host's threads) the whole
  // picture is made, filled and taken in turn, each in bands of the pool's.
  // Timings count the bands' making and taking as to_yc and from_yc, shared
  // out over the threads.
  using Rows = std::function<void(int32_t begin, int32_t end)>;
  void tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch, const Rows &make, const Rows &take);

  // Rough cost per pixel of the fill on one core, for the band count.
  static constexpr double fill_seconds_per_pixel = 0.3e-9;

 private:
  static int32_t HOST_CALL refresh_window(FILTER *fp);
  static int32_t HOST_CALL convert(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);
  static int32_t HOST_CALL run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2);

  Bands &bands_;
  Timings *timings_ = nullptr;
  const FILTER_PROC_INFO *picture_ = nullptr;  // during tint()
  struct BandWork {
    const Rows *make, *take;
    bool used = false;
    std::atomic<int64_t> make_ns{0}, take_ns{0};
  };
  BandWork *band_work_ = nullptr;  // during the banded tint(), until the first run_on_threads
  Matrix matrix_ = bt601;
  ColorModel tint_model_{255, bt601};
};

}  // namespace morvane
