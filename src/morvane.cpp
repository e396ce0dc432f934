// Morvane: a colour-tint filter. Every pixel keeps its brightness y and takes
// the cb and cr of one tint colour, set on the R, G, B track bars or by one of
// six preset check boxes.
//
// The host owns every record passed in; the plug-in keeps no state between
// calls, allocates nothing, tests no pointer the host supplies and reports no
// failure. Every callback returns 1.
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
static const int32_t FILTER_FLAGS = 0x00040000;

// ---------------------------------------------------------------------------
// Controls. Texts are Shift-JIS byte strings.

static const char filter_name[] = "Morvane";
static const char filter_information[] = "Morvane ver0.1.2 by Tazuro";

//                                        label  start lowest highest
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
// The fill: cb and cr into the first width pixels of each row, y untouched,
// nothing of the picture read. Two kernels that store the same bytes; the
// plain loop is the reference and the fallback.

typedef void FILL_ROWS(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch,
                       int16_t cb, int16_t cr);

[[maybe_unused]] static void fill_rows_plain(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch,
                            int16_t cb, int16_t cr) {
  if (width <= 0) return;
  for (int32_t i = 0; i < rows; i++) {
    YC_PIXEL *p = first + (intptr_t)i * pitch;
    for (int32_t j = 0; j < width; j++) {
      p[j].cb = cb;
      p[j].cr = cr;
    }
  }
}

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define HAVE_FILL_X86 1

// Stores alone leave the processor to fetch each line when the store reaches
// it; asking for the lines FILL_AHEAD bytes ahead, for writing, keeps the fill
// at the speed of a read-modify-write pass. Only lines of the row are asked
// for, and a prefetch reads nothing the program can see.
static const int32_t FILL_AHEAD = 512;

// 32 pixels are 96 16-bit words, three 512-bit registers. Seen from a word
// with index `phase` mod 3 in its pixel, lane l of register k holds a word
// that is y, cb or cr as (phase + 32k + l) mod 3 is 0, 1 or 2.
static inline uint32_t lanes_of(int phase, int k, int component) {
  uint32_t m = 0;
  for (int l = 0; l < 32; l++)
    if ((phase + 32 * k + l) % 3 == component) m |= 1u << l;
  return m;
}

#define AVX512 __attribute__((target("avx512f,avx512bw,prfchw")))

// The masks, kept to the first `words` words (0 to 96) from the start.
AVX512 static inline void limit_masks(const __mmask32 m[3], int64_t words, __mmask32 out[3]) {
  for (int k = 0; k < 3; k++) {
    const int64_t n = words - 32 * k;
    out[k] = n >= 32 ? m[k] : n > 0 ? (__mmask32)(m[k] & ((1u << n) - 1)) : 0;
  }
}

AVX512 static inline void store3(int16_t *w, const __mmask32 m[3], const __m512i v[3]) {
  _mm512_mask_storeu_epi16(w, m[0], v[0]);
  _mm512_mask_storeu_epi16(w + 32, m[1], v[1]);
  _mm512_mask_storeu_epi16(w + 64, m[2], v[2]);
}

// Masked stores: y lanes and lanes past the row are neither read nor written.
// The stores of each row start on a 64-byte line, so none is split.
[[maybe_unused]] AVX512 static void fill_rows_avx512(YC_PIXEL *first, int32_t width, int32_t rows,
                                                      int32_t pitch, int16_t cb, int16_t cr) {
  if (width <= 0) return;
  const __m512i vcb = _mm512_set1_epi16(cb), vcr = _mm512_set1_epi16(cr);
  __mmask32 mask[3][3];
  __m512i value[3][3];
  for (int phase = 0; phase < 3; phase++)
    for (int k = 0; k < 3; k++) {
      const __mmask32 is_cb = lanes_of(phase, k, 1), is_cr = lanes_of(phase, k, 2);
      mask[phase][k] = is_cb | is_cr;
      value[phase][k] = _mm512_mask_blend_epi16(is_cb, vcr, vcb);
    }
  const int64_t words = 3 * (int64_t)width;
  for (int32_t i = 0; i < rows; i++) {
    int16_t *w = (int16_t *)(first + (intptr_t)i * pitch);
    int64_t left = words;
    int phase = 0;
    const uintptr_t address = (uintptr_t)w;
    if ((address & 63) && !(address & 1)) {
      // the words before the first line boundary
      const int64_t head = (int64_t)((64 - (address & 63)) / 2);
      __mmask32 m[3];
      limit_masks(mask[0], head < left ? head : left, m);
      store3(w, m, value[0]);
      if (head >= left) continue;
      w += head;
      left -= head;
      phase = (int)(head % 3);
    }
    const __mmask32 *m = mask[phase];
    const __m512i *v = value[phase];
    for (; left >= 96; left -= 96, w += 96) {
      if (left >= 96 + FILL_AHEAD / 2) {
        __builtin_prefetch(w + FILL_AHEAD / 2, 1, 3);
        __builtin_prefetch(w + FILL_AHEAD / 2 + 32, 1, 3);
        __builtin_prefetch(w + FILL_AHEAD / 2 + 64, 1, 3);
      }
      store3(w, m, v);
    }
    if (left > 0) {
      __mmask32 tail[3];
      limit_masks(m, left, tail);
      store3(w, tail, v);
    }
  }
}

// PREFETCHW, which older processors do not decode.
[[maybe_unused]] static int cpu_has_prefetchw(void) {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW);
}

// AVX-512BW in the processor and its registers saved by the system.
[[maybe_unused]] static int cpu_has_avx512bw(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return 0;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  const unsigned zmm_state = 0xE6;  // SSE, AVX, opmask, ZMM0-15 upper halves, ZMM16-31
  if ((xcr0_lo & zmm_state) != zmm_state) return 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return (b & bit_AVX512F) && (b & bit_AVX512BW) && cpu_has_prefetchw();
}
#endif

// The fastest kernel the processor offers, chosen once as the library loads.
// A build may fix the kernel (MORVANE_FILL_KERNEL) to compare it with the others.
static FILL_ROWS *choose_fill_rows(void) {
#if defined(MORVANE_FILL_KERNEL)
  return MORVANE_FILL_KERNEL;
#else
#if HAVE_FILL_X86
  if (cpu_has_avx512bw()) return fill_rows_avx512;
#endif
  return fill_rows_plain;
#endif
}

static FILL_ROWS *const fill_rows = choose_fill_rows();

// Called by the host's run_on_threads, once per worker, possibly several at
// once on the host's threads. param1 is the picture, param2 the tint; both
// are read-only here and live until run_on_threads returns. Each worker
// derives its band of whole rows from its own number alone, so the bands tile
// the picture with no lock and nothing written in common.
static void HOST_CALL multi_thread_func(int32_t thread_index, int32_t thread_count,
                                        void *param1, void *param2) {
  if (thread_count < 1 || thread_index < 0 || thread_index >= thread_count) return;
  const FILTER_PROC_INFO *fpip = (const FILTER_PROC_INFO *)param1;
  const YC_PIXEL *tint_yc = (const YC_PIXEL *)param2;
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
  fill_rows(pixels + (intptr_t)band_start * pitch, width, band_end - band_start, pitch, cb, cr);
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
  YC_PIXEL tint_yc = {};  // a host that writes nothing leaves no stack bytes behind
  fp->host_funcs->convert_rgb_to_yc(&tint_yc, &tint_rgb, 1);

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
  if (run != 0) {
    // tint_yc stays on this stack until every worker has finished.
    run(multi_thread_func, fpip, &tint_yc);
    return 1;
  }

  if (fpip->height <= 0) return 1;
  fill_rows(fpip->pixels, fpip->width, fpip->height, fpip->pitch, tint_yc.cb, tint_yc.cr);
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
extern "C" int __stdcall DllMain(void *, unsigned long, void *) { return 1; }
#endif
