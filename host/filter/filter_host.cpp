/*
 * Runs the plug-in's func_proc over one picture at a time and answers the callbacks it makes
 * meanwhile. Settings go into the record's arrays before update() sends the change code. tint()
 * leaves the picture, and perhaps a hook, in members; the static callbacks, which are passed no
 * host, reach them through current_record().
 */
#include "host/filter/filter_host.h"

#include <utility>

namespace morvane {

// LoadedPlugin is the first base, so the library is loaded before HostRecord takes its descriptor
// and outlives that record at destruction.
FilterHost::FilterHost(const std::string &plugin_path, Bands &bands)
    : LoadedPlugin(plugin_path), HostRecord(LoadedPlugin::descriptor()), bands_(&bands) {
  funcs.refresh_window = refresh_window;
  funcs.convert_rgb_to_yc = convert;
  funcs.run_on_threads = run_on_threads;
  init();
}

FilterHost::~FilterHost() { exit(); }

void FilterHost::choose_preset(int32_t check_box) {
  check[size_t(check_box)] = 1;
  update(UPDATE_CHECK_BASE + check_box);
}

void FilterHost::set_rgb(int32_t r, int32_t g, int32_t b) {
  track = {r, g, b};
  update(UPDATE_TRACK_BASE + 0);
}

void FilterHost::change_track(int32_t i, int32_t value) {
  track.at(size_t(i)) = value;
  update(UPDATE_TRACK_BASE + i);
}

void FilterHost::change_check(int32_t i, bool on) {
  check.at(size_t(i)) = on ? 1 : 0;
  update(UPDATE_CHECK_BASE + i);
}

// Grows but never shrinks: after a request for 1000, one for 600 gets the same block. Growing
// drops the old contents and ends earlier pointers.
YC_PIXEL *FilterHost::unfilled_room(size_t count) {
  if (count > unfilled_size_) {
    unfilled_.reset(new YC_PIXEL[count]);
    unfilled_size_ = count;
  }
  return unfilled_.get();
}

void FilterHost::set_matrix(Matrix matrix) {
  if (matrix.kr == matrix_.kr && matrix.kb == matrix_.kb) return;
  matrix_ = matrix;
  tint_model_ = ColorModel(255, matrix);
}

int32_t HOST_CALL FilterHost::convert(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count) {
  const FilterHost &host = static_cast<FilterHost &>(current_record());
  for (int32_t i = 0; i < count; i++) out[i] = host.tint_model_.to_yc({in[i].r, in[i].g, in[i].b});
  return 1;
}

// The controls live in this host's arrays already; there is no window to redraw.
int32_t HOST_CALL FilterHost::refresh_window(FILTER *) { return 1; }

// The host whose func_proc is running on this thread hands out the bands.
int32_t HOST_CALL FilterHost::run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2) {
  FilterHost &host = static_cast<FilterHost &>(current_record());
  const FILTER_PROC_INFO &picture = *host.picture_;
  // Taking the hook out here leaves none for a second run_on_threads in the same func_proc, so the
  // hook's work is done once per picture.
  const BandHook *hook = std::exchange(host.hook_, nullptr);
  const double cost = fill_seconds_per_pixel + (hook ? hook->seconds_per_pixel : 0);
  const int32_t bands = host.bands_->count(picture.height, picture.width, cost);
  if (!hook) {
    host.bands_->run(bands, [&](int i) { worker(i, bands, param1, param2); });
    return 1;
  }
  host.hook_ran_ = true;
  host.bands_->run(bands, [&](int i) {
    // For height 10 and 3 bands the rows are [0, 3), [3, 6) and [6, 10).
    const BandRows band = band_rows(picture.height, i, bands);
    hook->around(band.first, band.last, [&] { worker(i, bands, param1, param2); });
  });
  return 1;
}

void FilterHost::tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch) {
  FILTER_PROC_INFO info{};
  info.pixels = pixels;
  info.width = width;
  info.height = height;
  info.pitch = pitch;
  picture_ = &info;
  proc(info);
  picture_ = nullptr;
}

bool FilterHost::tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch, const BandHook &hook) {
  hook_ = &hook;
  hook_ran_ = false;
  tint(pixels, width, height, pitch);
  // Still set if the plug-in never called run_on_threads; the caller's hook must not outlive this
  // call.
  hook_ = nullptr;
  return hook_ran_;
}

}  // namespace morvane
