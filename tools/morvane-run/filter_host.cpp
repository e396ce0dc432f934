/*
 * Runs a plug-in's fill over a picture and answers the calls it makes back. The static callbacks
 * find their host through current_record(), and run_on_threads splits the picture among the pool's
 * threads. The longer tint() can hand its pixel conversions to that callback through band_work_,
 * so each band is made, filled and taken in one go; otherwise the three steps run one after
 * another over the whole picture.
 */
#include "filter_host.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "color.h"
#include "convert.h"

namespace morvane {

const Preset *find_preset(const std::string &name) {
  for (const auto &p : presets)
    if (name == p.name) return &p;
  return nullptr;
}

// Takes a copy or reference of the library's table, then checks its counts and pointers before a
// host is built on it; a throw here unloads what was opened as the members are destroyed.
LoadedPlugin::LoadedPlugin(const std::string &plugin_path)
    : library_(plugin_path), descriptor_(*library_.filter_table()) {
  const FILTER &d = descriptor_;
  if (d.track_count != 3 || d.check_count != 7 || !d.func_proc || !d.func_update || !d.track_default ||
      !d.check_default)
    throw std::runtime_error(plugin_path + ": not a Morvane plug-in (3 track bars, 7 check boxes)");
}

// LoadedPlugin is the first base because HostRecord is built from its descriptor_. The callbacks
// are set before init() is called.
FilterHost::FilterHost(const std::string &plugin_path, Bands &bands)
    : LoadedPlugin(plugin_path), HostRecord(descriptor_), bands_(bands) {
  funcs.refresh_window = refresh_window;
  funcs.convert_rgb_to_yc = convert;
  funcs.run_on_threads = run_on_threads;
  init();
}

// Called here, while the LoadedPlugin base and its library_ still exist; bases are destroyed after
// this body.
FilterHost::~FilterHost() { exit(); }

void FilterHost::choose_preset(int32_t check_box) {
  check[check_box] = 1;
  update(UPDATE_CHECK_BASE + check_box);
}

// All three values are stored before the single update, so the plug-in is not told of a
// half-changed colour.
void FilterHost::set_rgb(int32_t r, int32_t g, int32_t b) {
  track = {r, g, b};
  update(UPDATE_TRACK_BASE + 0);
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

void FilterHost::change_track(int32_t i, int32_t value) {
  // at() throws std::out_of_range for a bad index, a negative one included, since it becomes a
  // huge size_t; update() is then not reached.
  track.at(size_t(i)) = value;
  update(UPDATE_TRACK_BASE + i);
}

void FilterHost::change_check(int32_t i, bool on) {
  check.at(size_t(i)) = on ? 1 : 0;
  update(UPDATE_CHECK_BASE + i);
}

// The controls live in this host's arrays already; there is no window to redraw.
int32_t HOST_CALL FilterHost::refresh_window(FILTER *) { return 1; }

// The host whose func_proc is running on this thread hands out the bands.
int32_t HOST_CALL FilterHost::run_on_threads(MULTI_THREAD_FUNC *worker, void *param1, void *param2) {
  FilterHost &host = static_cast<FilterHost &>(current_record());
  const FILTER_PROC_INFO &picture = *host.picture_;
  // Taken once and cleared: a second call during the same fill goes the plain way, so make cannot
  // overwrite pixels already filled.
  BandWork *work = std::exchange(host.band_work_, nullptr);
  if (!work) {
    const int32_t bands = host.bands_.count(picture.height, picture.width, fill_seconds_per_pixel);
    host.bands_.run(bands, [&](int i) { worker(i, bands, param1, param2); });
    return 1;
  }
  // The band a worker fills is the one band_rows gives, the plug-in's rule.
  work->used = true;
  // Each band here also carries two conversions, so their cost counts when choosing how many bands
  // to use.
  const double seconds_per_pixel = fill_seconds_per_pixel + 2 * convert_seconds_per_pixel;
  const int32_t bands = host.bands_.count(picture.height, picture.width, seconds_per_pixel);
  using clock = std::chrono::steady_clock;
  const auto ns = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  const bool timed = host.timings_ != nullptr;
  host.bands_.run(bands, [&](int i) {
    const BandRows band = band_rows(picture.height, i, bands);
    const auto t0 = timed ? clock::now() : clock::time_point{};
    (*work->make)(band.first, band.last);
    const auto t1 = timed ? clock::now() : t0;
    worker(i, bands, param1, param2);
    const auto t2 = timed ? clock::now() : t0;
    (*work->take)(band.first, band.last);
    if (!timed) return;
    work->make_ns.fetch_add(ns(t1 - t0), std::memory_order_relaxed);
    work->take_ns.fetch_add(ns(clock::now() - t2), std::memory_order_relaxed);
  });
  return 1;
}

// Both routes leave the same three steps done: make writes the YC pixels, the plug-in fills them,
// take reads them out.
void FilterHost::tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch, const Rows &make, const Rows &take) {
  Timings *t = timings_;
  auto in_turn = [&] {
    {
      Timings::Scope scope(t, Timings::to_yc);
      bands_.for_rows(height, width, convert_seconds_per_pixel, make);
    }
    {
      Timings::Scope scope(t, Timings::tint);
      tint(pixels, width, height, pitch);
    }
    Timings::Scope scope(t, Timings::from_yc);
    bands_.for_rows(height, width, convert_seconds_per_pixel, take);
  };
  if (!check[0]) return in_turn();
  BandWork work{&make, &take};
  const auto start = std::chrono::steady_clock::now();
  band_work_ = &work;
  tint(pixels, width, height, pitch);
  band_work_ = nullptr;
  // If run_on_threads was never called, neither make nor take has run, so all three steps are done
  // from the start.
  if (!work.used) return in_turn();  // filled before the pixels were made: again, in turn
  if (!t) return;
  // The bands' making and taking, shared out over the threads that ran them.
  const int64_t threads = bands_.size();
  // With 8 threads, 80 ms of making summed over the bands counts as 10 ms. The tint then gets the
  // elapsed time less both shares, so the three add up to it.
  const auto make_share = std::chrono::nanoseconds(work.make_ns / threads), take_share = std::chrono::nanoseconds(work.take_ns / threads);
  t->add(Timings::to_yc, make_share);
  t->add(Timings::from_yc, take_share);
  t->add(Timings::tint, std::chrono::steady_clock::now() - start - make_share - take_share);
}

void FilterHost::tint(YC_PIXEL *pixels, int32_t width, int32_t height, int32_t pitch) {
  FILTER_PROC_INFO info{};
  info.pixels = pixels;
  info.width = width;
  info.height = height;
  info.pitch = pitch;
  // run_on_threads reads the picture's size through this pointer, so it is set before proc() and
  // cleared before info goes out of scope.
  picture_ = &info;
  proc(info);
  picture_ = nullptr;
}

}  // namespace morvane
