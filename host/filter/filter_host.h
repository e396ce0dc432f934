// The plug-in as morvane-run hosts it: one host record over the loaded
// library, its settings kept as the host application keeps them (a change
// is stored, then the plug-in hears its change code), HOST_FUNCS offered
// with the persistent pool of `Bands` for run_on_threads, and
// convert_rgb_to_yc by the matrix of the picture at hand.
//
// A host record's callbacks are called one at a time: a FilterHost belongs
// to one thread at a time (a batch gives each of its threads a host of its own).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/threads/bands.h"
#include "host/colour/color_model.h"
#include "host.h"
#include "host/plugin/host_record.h"
#include "host/plugin/plugin.h"

namespace morvane {

// The host's work around the plug-in's fill, band by band. While a hook is
// given to tint(), each band of run_on_threads runs on its own thread
// `around(first, last, fill)`, where `fill` is the plug-in's worker for
// that band and [first, last) its rows.
//
// Contract: worker i of n fills exactly the rows band_rows(height, i, n)
// (height * i / n up to height * (i + 1) / n), the plug-in's own rule, so
// that the rows the hook makes and takes around a worker are the rows it
// fills. Bands.TileEveryHeightForEveryWorkerCount (bands_exhaustive_test.cpp)
// holds the plug-in to it for every height to 300 and every count to 64.
struct BandHook {
  // The cost of the hook's own work a pixel on one core, for the band count.
  double seconds_per_pixel = 0;
  std::function<void(int32_t first, int32_t last, const std::function<void()> &fill)> around;
};

class FilterHost : private LoadedPlugin, private HostRecord {
 public:
  // Throws std::runtime_error when the plug-in cannot be loaded or is not Morvane-shaped.
  FilterHost(const std::string &plugin_path, Bands &bands);
  ~FilterHost();

  // Settings, changed as the host's controls change them.
  void choose_preset(int32_t check_box);
  void set_rgb(int32_t r, int32_t g, int32_t b);
  // One control moved as the user moves it in the host: track bar i to
  // `value`, check box i ticked or not; the plug-in hears the change code.
  void change_track(int32_t i, int32_t value);
  void change_check(int32_t i, bool on);
  // Every control back to the descriptor's start values, as a new record has them.
  using HostRecord::reset_controls;
  // The settings of another record of this plug-in, stored only, as a host
  // loads a saved project's: no control moved, so no change code is sent.
  void load_settings(const std::array<int32_t, 3> &tracks, const std::array<int32_t, 7> &checks) {
    track = tracks;
    check = checks;
  }
  std::array<int32_t, 3> rgb() const { return track; }
  std::array<int32_t, 7> checks() const { return check; }
  bool multi_thread() const { return check[0] != 0; }
  void set_multi_thread(bool on) { check[0] = on ? 1 : 0; }
  // The matrix by which convert_rgb_to_yc gives the tint: the picture's own.
  void set_matrix(Matrix matrix);
  // The host's own strength of the tint, 0 to 100 percent (100 by default):
  // not a control of the plug-in's but the host's mix after its fill
  // (mix_chroma in tint.h), which the tint in bands applies.
  void set_strength(int percent) { strength_ = percent; }
  int strength() const { return strength_; }
  // Room for `count` YC pixels as they were before the fill, while the mix
  // needs them, kept from picture to picture (frames would otherwise
  // allocate and fault in their pages each time); not initialised.
  YC_PIXEL *unfilled_room(size_t count);

  const FILTER &descriptor() const { return LoadedPlugin::descriptor(); }
  Bands &bands() { return *bands_; }
  // The bands of the calls that follow (a host that shares its pool between threads lends it call by call).
  void use_bands(Bands &bands) { bands_ = &bands; }

  // Runs func_proc over one picture in place.
  void tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch);
  // The same with `hook` around the bands of the plug-in's run_on_threads
  // (the first of this func_proc); false when the plug-in filled without
  // the host's threads, so that the hook never ran.
  bool tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch, const BandHook &hook);

  // Rough cost per pixel of the fill on one core, for the band count.
  static constexpr double fill_seconds_per_pixel = 0.3e-9;

 private:
  static int32_t HOST_CALL refresh_window(FILTER *fp);
  static int32_t HOST_CALL convert(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);
  static int32_t HOST_CALL run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2);

  Bands *bands_;
  const FILTER_PROC_INFO *picture_ = nullptr;  // during tint()
  const BandHook *hook_ = nullptr;             // during tint(), until the first run_on_threads
  bool hook_ran_ = false;
  Matrix matrix_ = bt601;
  ColorModel tint_model_{255, bt601};
  int strength_ = 100;
  std::unique_ptr<YC_PIXEL[]> unfilled_;
  size_t unfilled_size_ = 0;
};

}  // namespace morvane
