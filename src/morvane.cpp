// Morvane: a colour-tint filter. Every pixel keeps its brightness y and takes
// the cb and cr of one tint colour, set on the R, G, B track bars or by one of
// six preset check boxes.
//
// The host owns every record passed in; the plug-in keeps no state between
// calls, allocates nothing, tests no pointer the host supplies and reports no
// failure. Every callback returns 1.
#include <stdlib.h>

#include "host.h"

#if defined(_WIN32)
#define MORVANE_EXPORT
#else
#define MORVANE_EXPORT __attribute__((visibility("default")))
#endif

static const int32_t TRACK_COUNT = 3;
static const int32_t CHECK_COUNT = 7;
static const int32_t CHECK_MULTI_THREAD = 0;  // check box 0; boxes 1 to 6 are the presets
static const int32_t PRESET_COUNT = 6;
// The descriptor's flag word: bit 18 alone. Its meaning is the host's; the
// plug-in sets it as the host expects and never reads it.
static const int32_t FILTER_FLAGS = 1 << 18;

// ---------------------------------------------------------------------------
// Controls. Texts are Shift-JIS byte strings.

static const char filter_name[] = "Morvane";
static const char filter_information[] = "Morvane ver0.1.2 by Tazuro";

// Track bar i shows track_name[i], starts at track_default[i] and moves
// between track_s[i] (its start, the lowest value) and track_e[i] (its end).
static const char *track_name[TRACK_COUNT] = {"R", "G", "B"};
static int32_t track_default[TRACK_COUNT] = {107, 74, 43};
static int32_t track_s[TRACK_COUNT] = {0, 0, 0};
static int32_t track_e[TRACK_COUNT] = {255, 255, 255};

static const char *check_name[CHECK_COUNT] = {
    "\x5B\x83\x7D\x83\x8B\x83\x60\x83\x58\x83\x8C\x83\x62\x83\x68\x5D",  // [マルチスレッド]
    "\x83\x5A\x83\x73\x83\x41\x90\x46",                                  // セピア色
    "\x94\x92\x8D\x95",                                                  // 白黒
    "\x83\x94\x83\x40\x81\x5B\x83\x7E\x83\x8A\x83\x49\x83\x93",          // ヴァーミリオン
    "\x83\x4E\x83\x8A\x83\x80\x83\x5D\x83\x93",                          // クリムゾン
    "\x83\x53\x81\x5B\x83\x8B\x83\x66\x83\x93",                          // ゴールデン
    "\x97\xDA\x97\x9E\x90\x46",                                          // 瑠璃色
};
static int32_t check_default[CHECK_COUNT] = {1, 1, 0, 0, 0, 0, 0};

// Row k-1 belongs to preset check box k: R, G, B.
static const int32_t preset_color[PRESET_COUNT][3] = {
    {107, 74, 43},   // sepia
    {0, 0, 0},       // black and white
    {239, 69, 74},   // vermilion
    {220, 20, 60},   // crimson
    {255, 215, 0},   // golden
    {42, 92, 170},   // lapis blue
};

// ---------------------------------------------------------------------------
// The fill: the kernel named by MORVANE_KERNEL if the processor offers it,
// else the fastest the processor offers, timed on a buffer of the plug-in's
// own, once as the lines are in the cache and once as they come from memory;
// a picture larger than half the largest cache the processor reports takes
// the second, and the first few such pictures try the kernels timed from
// memory in turn, the fastest of them filling the rest (fill.h). Chosen on
// the loader's thread as the library loads, before any callback can run;
// the choice is a constant from then on, which the workers read, and the
// record of the tries the one thing that a call leaves for the next. This
// is the one place where the plug-in asks anything of its surroundings: the
// C runtime's environment (getenv), and the processor's description of
// itself (CPUID) and time-stamp counter.

#include "fill.h"

static FILL_CHOICE fill_choice_at_load(void) {
  alignas(64) static YC_PIXEL timing_buffer[FILL_TIMING_PIXELS];
  FILL_CHOICE choice;
  fill_choose(fill_kernels, FILL_KERNEL_COUNT, getenv("MORVANE_KERNEL"), timing_buffer, &choice);
  return choice;
}

static const FILL_CHOICE fill_choice = fill_choice_at_load();
static FILL_LEARNING fill_learning = FILL_LEARNING_START;

static inline uint64_t fill_clock(void) {
#if HAVE_FILL_X86
  return fill_ticks(1);
#else
  return 0;
#endif
}

// What the workers of one picture read: the tint, and the kernel its call
// chose for it (calls at once may choose apart: each picture is timed with
// its own).
struct FILL_WORK {
  YC_PIXEL tint;
  const FILL_USE *use;
};

static inline void fill_rows(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, const FILL_USE *use,
                             int16_t cb, int16_t cr) {
  fill_kernels[use->kernel].fill(first, width, rows, pitch, cb, cr, use->ahead);
}

// Called by the host's run_on_threads, once per worker, possibly several at
// once on the host's threads. param1 is the picture, param2 its FILL_WORK; both
// are read-only here and live until run_on_threads returns. Each worker
// derives its band of whole rows from its own number alone, so the bands tile
// the picture with no lock and nothing written in common.
static void HOST_CALL multi_thread_func(int32_t thread_index, int32_t thread_count,
                                        void *param1, void *param2) {
  if (thread_count < 1 || thread_index < 0 || thread_index >= thread_count) return;
  const FILTER_PROC_INFO *fpip = (const FILTER_PROC_INFO *)param1;
  const FILL_WORK *work = (const FILL_WORK *)param2;
  const YC_PIXEL *tint_yc = &work->tint;
  const int32_t height = fpip->height;
  // 64-bit products: the same bands as 32-bit ones within the host's limits.
  const int32_t band_start = (int32_t)((int64_t)height * thread_index / thread_count);
  const int32_t band_end = (int32_t)((int64_t)height * (thread_index + 1) / thread_count);
  const int32_t pitch = fpip->pitch;
  YC_PIXEL *pixels = fpip->pixels;
  const int32_t width = fpip->width;
  const int16_t cb = tint_yc->cb;
  const int16_t cr = tint_yc->cr;
  if (band_end - band_start <= 0) return;
  fill_rows(pixels + (intptr_t)band_start * pitch, width, band_end - band_start, pitch, work->use, cb, cr);
}

// ---------------------------------------------------------------------------
// Callbacks. The host calls them on any thread, one at a time per record.

// Per picture: convert the track colour once, then fill on this thread or
// hand the picture to the host's workers.
static int32_t HOST_CALL func_proc(FILTER *fp, FILTER_PROC_INFO *fpip) {
  const int32_t *track = fp->track_values;
  RGB_PIXEL tint_rgb;
  tint_rgb.r = (uint8_t)track[0];
  tint_rgb.g = (uint8_t)track[1];
  tint_rgb.b = (uint8_t)track[2];
  FILL_WORK work = {};  // a host that writes nothing leaves no stack bytes behind
  fp->host_funcs->convert_rgb_to_yc(&work.tint, &tint_rgb, 1);

  RUN_ON_THREADS *run = 0;
  if (fp->check_values[CHECK_MULTI_THREAD] != 0) {
    HOST_FUNCS *funcs = fp->host_funcs;
    run = funcs->run_on_threads;
    if (run == 0) {
      // No thread service: switch the box off and let the host show it. The
      // host may turn it back on and offer a service while redisplaying.
      fp->check_values[CHECK_MULTI_THREAD] = 0;
      funcs->refresh_window(fp);
      if (fp->check_values[CHECK_MULTI_THREAD] != 0) run = fp->host_funcs->run_on_threads;
    }
  }
  // A picture past the bound: the candidate it takes, and whether it is one
  // of the tries, timed whole.
  int trying = 0;
  int32_t candidate = 0;
  uint64_t start = 0;
  work.use = &fill_choice.in_cache;
  if (fpip->width > 0 && fpip->height > 0 && fill_past_bound(&fill_choice, fpip->width, fpip->height)) {
    candidate = fill_learn_next(&fill_choice, &fill_learning, &trying);
    work.use = &fill_choice.candidate[candidate];
    if (trying) start = fill_clock();
  }
  if (run != 0) {
    // work stays on this stack until every worker has finished.
    run(multi_thread_func, fpip, &work);
  } else if (fpip->height > 0) {
    fill_rows(fpip->pixels, fpip->width, fpip->height, fpip->pitch, work.use, work.tint.cb, work.tint.cr);
  }
  if (trying) fill_learn_tried(&fill_learning, candidate, fill_clock() - start, (int64_t)fpip->width * fpip->height);
  return 1;
}

// A changed control. A track bar unmarks every preset; a preset marks itself
// alone and loads its colour. The code alone decides: no setting is read.
static int32_t HOST_CALL func_update(FILTER *fp, int32_t code) {
  const int32_t is_track = code >= UPDATE_TRACK_BASE && code < UPDATE_TRACK_BASE + TRACK_COUNT;
  const int32_t is_preset = code > UPDATE_CHECK_BASE && code <= UPDATE_CHECK_BASE + PRESET_COUNT;
  if (!is_track && !is_preset) return 1;
  int32_t *check = fp->check_values;
  for (int32_t k = 1; k <= PRESET_COUNT; k++) check[k] = 0;
  if (is_preset) {
    const int32_t k = code - UPDATE_CHECK_BASE;
    check[k] = 1;
    int32_t *track = fp->track_values;
    track[0] = preset_color[k - 1][0];
    track[1] = preset_color[k - 1][1];
    track[2] = preset_color[k - 1][2];
  }
  fp->host_funcs->refresh_window(fp);
  return 1;
}

static int32_t HOST_CALL func_init(FILTER *) { return 1; }
static int32_t HOST_CALL func_exit(FILTER *) { return 1; }

// ---------------------------------------------------------------------------
// The descriptor. Ordinary writable data that the plug-in never writes; the
// host reads it through GetFilterTable for as long as the library is loaded.

static FILTER filter = {
    FILTER_FLAGS, 0, 0,
    filter_name,
    TRACK_COUNT, track_name, track_default, track_s, track_e,
    CHECK_COUNT, check_name, check_default,
    func_proc, func_init, func_exit, func_update,
    0,
    0, 0,  // track_values, check_values: host-filled
    0, 0,
    filter_information,
    0, 0,
    0,  // host_funcs: host-filled
    {0},
};

extern "C" MORVANE_EXPORT FILTER *HOST_CALL GetFilterTable(void) { return &filter; }

#if defined(_WIN32)
// The module entry, which the C runtime's start-up calls for every reason
// (process and thread attach and detach): the plug-in has nothing to set up
// or tear down, so every reason succeeds and nothing else happens.
extern "C" int __stdcall DllMain(void *, unsigned long, void *) { return 1; }
#endif
