#include "filter_host.h"

#include <algorithm>
#include <stdexcept>

#include "color.h"

namespace morvane {
namespace {

// run_on_threads receives no context: it answers the host whose func_proc
// call is running on this thread.
thread_local FilterHost *tinting_host = nullptr;

class Tinting {
 public:
  explicit Tinting(FilterHost *host) { tinting_host = host; }
  ~Tinting() { tinting_host = nullptr; }
};

}  // namespace

const Preset *find_preset(const std::string &name) {
  for (const auto &p : presets)
    if (name == p.name) return &p;
  return nullptr;
}

FilterHost::FilterHost(const std::string &plugin_path, int threads)
    : library_(plugin_path), descriptor_(library_.filter_table()), pool_(threads) {
  const FILTER &d = *descriptor_;
  if (d.track_count != 3 || d.check_count != 7 || !d.func_proc || !d.func_update)
    throw std::runtime_error(plugin_path + ": not a Morvane plug-in (3 track bars, 7 check boxes)");
  record_ = d;
  for (int i = 0; i < 3; i++) track_[i] = d.track_default[i];
  for (int i = 0; i < 7; i++) check_[i] = d.check_default[i];
  record_.track_values = track_.data();
  record_.check_values = check_.data();
  record_.host_funcs = &funcs_;
  funcs_.refresh_window = refresh_window;
  funcs_.convert_rgb_to_yc = convert_rgb_to_yc;
  funcs_.run_on_threads = run_on_threads;
  if (record_.func_init) record_.func_init(&record_);
}

FilterHost::~FilterHost() {
  if (record_.func_exit) record_.func_exit(&record_);
}

void FilterHost::choose_preset(int32_t check_box) {
  check_[check_box] = 1;
  record_.func_update(&record_, UPDATE_CHECK_BASE + check_box);
}

void FilterHost::set_rgb(int32_t r, int32_t g, int32_t b) {
  track_ = {r, g, b};
  record_.func_update(&record_, UPDATE_TRACK_BASE + 0);
}

// The controls live in this host's arrays already; there is no window to redraw.
int32_t HOST_CALL FilterHost::refresh_window(FILTER *) { return 1; }

int32_t FilterHost::bands_for(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel) const {
  if (pool_.size() == 1 || rows <= 1) return 1;
  const double work = static_cast<double>(rows) * static_cast<double>(pixels_per_row) * seconds_per_pixel;
  const double dispatch = std::max(pool_.dispatch_seconds(), 1e-6);
  if (work < 4 * dispatch) return 1;
  return static_cast<int32_t>(std::clamp(work / dispatch, 1.0, std::min(4.0 * pool_.size(), double(rows))));
}

void FilterHost::for_rows(int32_t rows, int64_t pixels_per_row, double seconds_per_pixel,
                          const std::function<void(int32_t, int32_t)> &fn) {
  const int32_t bands = bands_for(rows, pixels_per_row, seconds_per_pixel);
  if (bands <= 1) {
    fn(0, rows);
    return;
  }
  pool_.run(bands, [&](int i) {
    fn(static_cast<int32_t>(int64_t{rows} * i / bands), static_cast<int32_t>(int64_t{rows} * (i + 1) / bands));
  });
}

int32_t HOST_CALL FilterHost::run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2) {
  FilterHost *host = tinting_host;
  const FILTER_PROC_INFO &picture = *host->picture_;
  const int32_t bands = host->bands_for(picture.height, picture.width, fill_seconds_per_pixel);
  host->pool_.run(bands, [&](int i) { worker(i, bands, param1, param2); });
  return 1;
}

void FilterHost::tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch) {
  FILTER_PROC_INFO info{};
  info.pixels = pixels;
  info.width = width;
  info.height = height;
  info.pitch = pitch;
  Tinting scope(this);
  picture_ = &info;
  record_.func_proc(&record_, &info);
  picture_ = nullptr;
}

}  // namespace morvane
