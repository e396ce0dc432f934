// The host side of morvane-run: loads the plug-in, keeps its settings as the
// host application does, and offers HOST_FUNCS with a persistent thread pool.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "host.h"
#include "plugin_library.h"
#include "thread_pool.h"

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

class FilterHost {
 public:
  // Throws std::runtime_error when the plug-in cannot be loaded or is not Morvane-shaped.
  FilterHost(const std::string &plugin_path, int threads);
  ~FilterHost();
  FilterHost(const FilterHost &) = delete;
  FilterHost &operator=(const FilterHost &) = delete;

  // Settings, changed as the host's controls change them: the value is
  // stored, then the plug-in is told with that control's change code.
  void choose_preset(int32_t check_box);
  void set_rgb(int32_t r, int32_t g, int32_t b);
  void set_multi_thread(bool on) { check_[0] = on ? 1 : 0; }

  std::array<int32_t, 3> rgb() const { return track_; }
  const FILTER &descriptor() const { return *descriptor_; }

  // Runs func_proc over one picture in place.
  void tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch);

  // Runs fn(begin, end) over bands that cover rows [0, rows) on the pool;
  // work too small to pay for waking threads runs as one band here.
  void for_rows(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel,
                const std::function<void(int32_t, int32_t)> &fn);
  // How many bands of whole rows `rows` rows of work at `seconds_per_pixel`
  // are worth: one when waking the pool costs more than it saves, else
  // enough (up to four per thread, at most one per row) that a thread that
  // starts late holds nobody up.
  int32_t bands_for(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel) const;

  // Rough costs per pixel on one core, for bands_for.
  static constexpr double fill_seconds_per_pixel = 0.3e-9;
  static constexpr double convert_seconds_per_pixel = 2e-9;

 private:
  static int32_t HOST_CALL refresh_window(FILTER *fp);
  static int32_t HOST_CALL run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2);
  const FILTER_PROC_INFO *picture_ = nullptr;  // during tint()

  PluginLibrary library_;
  FILTER *descriptor_;
  FILTER record_{};
  std::array<int32_t, 3> track_{};
  std::array<int32_t, 7> check_{};
  HOST_FUNCS funcs_{};
  ThreadPool pool_;
};

}  // namespace morvane
