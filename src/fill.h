// The fill kernels: cb and cr into the first `width` pixels of each of `rows`
// rows, `pitch` pixels apart; y untouched, nothing of the picture read, nothing
// outside those cells written. Every kernel stores the same bytes; the plain
// loop is the reference and the last resort.
//
// One table lists them with the processor features each needs, and one
// choice picks among those the processor offers, for each of two regimes: a
// picture the cache can hold, and one it cannot, whose every line comes from
// memory as the fill reaches it. For each regime it takes the kernel named by
// the caller (MORVANE_KERNEL) if offered, else the fastest over a buffer of
// the caller's, timed with the time-stamp counter: in the cache as it is, and
// from memory with the buffer's lines flushed before each fill. The write
// prefetch distance of a kernel that asks for lines ahead is chosen the same
// way, from memory, where alone it shows. Which regime a picture is in
// follows from its bytes against the largest cache the processor reports.
// The plug-in's one source unit makes the choice once as it loads; the
// kernel test, the fill benchmark and the command-line host include this
// file and make the same choice, so they can show it with its figures.
#ifndef MORVANE_FILL_H
#define MORVANE_FILL_H

#include "host.h"

// `ahead`: how many bytes ahead of its stores a kernel that asks for lines
// asks for them (0: none); the others ignore it. It changes no byte stored.
typedef void FILL_ROWS(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr,
                       int32_t ahead);

static void fill_rows_plain(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb,
                            int16_t cr, int32_t) {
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
// it; asking for the lines `ahead` bytes ahead, for writing, can keep the
// fill at the speed of a read-modify-write pass, or slow it where the
// processor's own prefetchers do better (on an AMD Zen 4, 512 bytes ahead
// cost a sixth at 4K). Only lines of the row are asked for, and a prefetch
// reads nothing the program can see.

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
AVX512 static void fill_rows_avx512(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb,
                                    int16_t cr, int32_t ahead) {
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
    const int64_t ahead_words = ahead / 2;
    for (; left >= 96; left -= 96, w += 96) {
      if (ahead_words > 0 && left >= 96 + ahead_words) {
        __builtin_prefetch(w + ahead_words, 1, 3);
        __builtin_prefetch(w + ahead_words + 32, 1, 3);
        __builtin_prefetch(w + ahead_words + 64, 1, 3);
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

#define AVX2 __attribute__((target("avx2")))

// Without 16-bit masked stores: a pixel's cb and cr are one 32-bit word,
// which lies on a 4-byte boundary for odd pixels (6p + 2 with p odd) and two
// bytes past one for even pixels. Two streams of 32-bit masked stores cover
// them, one from the row's start and one from two bytes on; in each, every
// third 32-bit lane of 16 pixels (96 bytes, three registers) is a cb cr
// word: lanes 2, 5, 8 ... (odd pixels) and 0, 3, 6 ... (even pixels).
AVX2 static inline __m256i pair_lanes(int k, int first_lane, int32_t pixels_left) {
  // lane j of register k writes pixel 2 * (j / 3) + (first_lane == 2) of the 16, if it is in the row
  int32_t lane[8];
  for (int l = 0; l < 8; l++) {
    const int j = 8 * k + l, pixel = 2 * (j / 3) + (first_lane == 2);
    lane[l] = (j % 3 == first_lane && pixel < pixels_left) ? -1 : 0;
  }
  return _mm256_loadu_si256((const __m256i *)lane);
}

AVX2 static void fill_rows_avx2(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr,
                                int32_t ahead) {
  if (width <= 0) return;
  const __m256i value = _mm256_set1_epi32((int32_t)((uint32_t)(uint16_t)cb | (uint32_t)(uint16_t)cr << 16));
  __m256i odd[3], even[3];
  for (int k = 0; k < 3; k++) {
    odd[k] = pair_lanes(k, 2, 16);
    even[k] = pair_lanes(k, 0, 16);
  }
  for (int32_t i = 0; i < rows; i++) {
    char *row = (char *)(first + (intptr_t)i * pitch);
    int32_t left = width;
    for (; left >= 16; left -= 16, row += 96) {
      if (ahead > 0 && left >= 16 + ahead / 6) {  // the row's lines ahead, as the AVX-512 kernel asks for them
        __builtin_prefetch(row + ahead, 1, 3);
        __builtin_prefetch(row + ahead + 64, 1, 3);
      }
      for (int k = 0; k < 3; k++) {
        _mm256_maskstore_epi32((int *)(row + 32 * k), odd[k], value);
        _mm256_maskstore_epi32((int *)(row + 2 + 32 * k), even[k], value);
      }
    }
    if (left > 0)
      for (int k = 0; k < 3; k++) {
        _mm256_maskstore_epi32((int *)(row + 32 * k), pair_lanes(k, 2, left), value);
        _mm256_maskstore_epi32((int *)(row + 2 + 32 * k), pair_lanes(k, 0, left), value);
      }
  }
}

// AVX2 in the processor and its registers saved by the system. Whether its
// masked stores are fast (on AMD's families 17h and 19h they are not) is for
// the timing to find out.
static int cpu_has_avx2(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6) != 6) return 0;  // SSE and AVX state
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

#define PRFCHW __attribute__((target("prfchw")))

// Where masked stores are slow: the plain loop's stores, a pixel's cb and cr
// as one 32-bit word, with the row's lines asked for `ahead` bytes ahead for
// writing, three for every 32 pixels.
PRFCHW static void fill_rows_prefetchw(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb,
                                       int16_t cr, int32_t ahead) {
  if (width <= 0) return;
  const uint32_t pair = (uint32_t)(uint16_t)cb | (uint32_t)(uint16_t)cr << 16;
  for (int32_t i = 0; i < rows; i++) {
    unsigned char *row = (unsigned char *)(first + (intptr_t)i * pitch);
    int32_t j = 0;
    for (; j + 32 <= width; j += 32) {
      unsigned char *p = row + 6 * (intptr_t)j;
      if (ahead > 0 && j + 32 + ahead / 6 <= width) {
        __builtin_prefetch(p + ahead, 1, 3);
        __builtin_prefetch(p + ahead + 64, 1, 3);
        __builtin_prefetch(p + ahead + 128, 1, 3);
      }
      for (int k = 0; k < 32; k += 4) {  // four a step, as the compiler makes of the plain loop
        __builtin_memcpy(p + 6 * k + 2, &pair, 4);
        __builtin_memcpy(p + 6 * k + 8, &pair, 4);
        __builtin_memcpy(p + 6 * k + 14, &pair, 4);
        __builtin_memcpy(p + 6 * k + 20, &pair, 4);
      }
    }
    for (; j < width; j++) __builtin_memcpy(row + 6 * (intptr_t)j + 2, &pair, 4);
  }
}

// PREFETCHW, which older processors do not decode.
static int cpu_has_prefetchw(void) {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW);
}

// AVX-512BW in the processor and its registers saved by the system.
static int cpu_has_avx512bw(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return 0;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  const unsigned zmm_state = 0xE6;  // SSE, AVX, opmask, ZMM0-15 upper halves, ZMM16-31
  if ((xcr0_lo & zmm_state) != zmm_state) return 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return (b & bit_AVX512F) && (b & bit_AVX512BW) && cpu_has_prefetchw();
}

// SSE2, for LFENCE and MFENCE, and CLFLUSH; the line size CLFLUSH works on.
static int cpu_has_clflush(void) {
  unsigned a, b, c, d;
  const unsigned clflush = 1u << 19;  // leaf 1, EDX
  return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) && (d & clflush);
}
static int32_t clflush_line_bytes(void) {
  unsigned a, b, c, d;
  const int32_t line = __get_cpuid(1, &a, &b, &c, &d) ? (int32_t)((b >> 8) & 255) * 8 : 0;
  return line > 0 ? line : 64;
}

// SSE2, for LFENCE.
static int cpu_has_sse2(void) {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2);
}

// The time-stamp counter, with LFENCE on either side where there is one so
// that the reading waits for the work before it and the work after waits for it.
__attribute__((target("sse2"))) static uint64_t fill_ticks_fenced(void) {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}
static inline uint64_t fill_ticks(int fenced) { return fenced ? fill_ticks_fenced() : __rdtsc(); }

// The lines of `bytes` bytes from `p` written back and out of every cache,
// and done with before anything after it starts.
__attribute__((target("sse2"))) static void fill_flush(const void *p, int32_t bytes, int32_t line) {
  for (int32_t i = 0; i < bytes; i += line) _mm_clflush((const char *)p + i);
  _mm_mfence();
}

// The largest data or unified cache the processor reports, in bytes (the
// deterministic cache leaves: 4 on Intel, 8000001Dh on AMD; else AMD's
// 80000006h); 0 when it reports none.
static int64_t fill_cache_bytes(void) {
  unsigned a, b, c, d;
  const unsigned topology_extensions = 1u << 22;
  const unsigned leaf = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & topology_extensions) ? 0x8000001D : 4;
  int64_t largest = 0;
  for (unsigned i = 0; i < 16 && __get_cpuid_count(leaf, i, &a, &b, &c, &d); i++) {
    const unsigned type = a & 31;  // 1 data, 2 instructions, 3 unified; 0: no more
    if (type == 0) break;
    if (type == 2) continue;
    const int64_t bytes = (int64_t)((b >> 22) + 1) * (((b >> 12) & 1023) + 1) * ((b & 4095) + 1) * ((int64_t)c + 1);
    if (bytes > largest) largest = bytes;
  }
  if (largest == 0 && __get_cpuid(0x80000006, &a, &b, &c, &d)) {
    const int64_t level3 = (int64_t)(d >> 18) * 512 * 1024, level2 = (int64_t)(c >> 16) * 1024;
    largest = level3 > level2 ? level3 : level2;
  }
  return largest;
}
#endif


static int cpu_has_nothing_needed(void) { return 1; }

struct FILL_KERNEL {
  const char *name;      // as MORVANE_KERNEL names it
  FILL_ROWS *fill;
  const char *needs;     // the instruction sets, for people
  int (*offered)(void);  // by this processor and its system
  int tie_rank;          // of kernels timed alike, the higher rank is taken
  int looks_ahead;       // 1: asks for lines `ahead` bytes ahead; 0: ignores it
};

// Most demanding first; the plain loop, last, is offered everywhere. On a
// tie the simpler kernel is taken, except that the prefetchw kernel is taken
// over the plain loop: it is the plain loop's stores as 32-bit words (in the
// 32-bit DLL the plain loop's are 16-bit), with write prefetches where they
// pay.
static const FILL_KERNEL fill_kernels[] = {
#if HAVE_FILL_X86
    {"avx512", fill_rows_avx512, "AVX-512F, AVX-512BW, PREFETCHW", cpu_has_avx512bw, 0, 1},
    {"avx2", fill_rows_avx2, "AVX, AVX2", cpu_has_avx2, 1, 1},
    {"prefetchw", fill_rows_prefetchw, "PREFETCHW", cpu_has_prefetchw, 3, 1},
#endif
    {"plain", fill_rows_plain, "none (C)", cpu_has_nothing_needed, 2, 0},
};
static const int32_t FILL_KERNEL_COUNT = (int32_t)(sizeof fill_kernels / sizeof fill_kernels[0]);

// The distances, in bytes, a kernel that looks ahead is timed at, shortest
// first: none, one step of 32 pixels, and the 512 that was set on an Intel
// Xeon and is kept where nothing can be timed from memory.
enum { FILL_AHEAD_COUNT = 3 };
static const int32_t fill_aheads[FILL_AHEAD_COUNT] = {0, 192, 512};
static const int32_t FILL_AHEAD_UNTIMED = 512;

// The timing, over a buffer of the caller's of FILL_TIMING_PIXELS pixels.
// In the cache: each kernel offered fills FILL_TIMING_ROWS rows of
// FILL_TIMING_WIDTH pixels (24 KB, inside the first-level cache) four times
// over, in rounds that take every kernel in turn, so that each sees the
// processor as the others do; the first round only warms up (pages, lines,
// vector units), and each kernel keeps its best round, so that one
// interruption cannot make a fast kernel look slow. From memory: each
// kernel offered at each of its distances fills the whole buffer once (16
// rows of 2048 pixels, 192 KB: long enough for the processor's own
// prefetchers to be at work, as in a picture of megabytes), its lines
// flushed out of every cache just before, in rounds alike. Within 1/32 of the
// fastest counts as tied.
static const int32_t FILL_TIMING_WIDTH = 512;
static const int32_t FILL_TIMING_ROWS = 8;
static const int32_t FILL_TIMING_PASSES = 4;
static const int32_t FILL_TIMING_ROUNDS = 8;
static const int32_t FILL_COLD_WIDTH = 2048;
static const int32_t FILL_COLD_ROWS = 16;
static const int32_t FILL_COLD_ROUNDS = 5;
static const int32_t FILL_TIMING_PIXELS = FILL_COLD_WIDTH * FILL_COLD_ROWS;
static const int32_t FILL_TIE_SHARE = 32;
enum { FILL_KERNEL_SLOTS = 8 };  // the most kernels a table may have
enum { FILL_PAIR_SLOTS = 24 };   // kernels by distances
static_assert((int)FILL_PAIR_SLOTS == (int)FILL_KERNEL_SLOTS * (int)FILL_AHEAD_COUNT, "a slot for every kernel and distance");

// A picture of more bytes than half the largest cache fills from memory:
// the host's own data shares that cache. Where the processor reports no
// cache, 4 MB is taken for it.
static const int64_t FILL_CACHE_UNREPORTED = 4 << 20;

// A kernel of the table and the distance it asks for lines ahead at.
struct FILL_USE {
  int32_t kernel;  // index into the table
  int32_t ahead;   // bytes, 0: none
};

// What the choice found, for the one who asked and for people.
struct FILL_CHOICE {
  FILL_USE in_cache;          // for pictures of up to from_memory_past bytes
  FILL_USE from_memory;       // the fastest from memory
  int64_t cache_bytes;        // the largest cache the processor reports; 0: none
  int64_t from_memory_past;   // bytes
  int32_t by_name;            // 1: the kernel was named; 0: timed, or the only one offered
  uint64_t ticks[FILL_KERNEL_SLOTS];  // in the cache: each kernel's best round; 0: not timed
  uint64_t cold_ticks[FILL_KERNEL_SLOTS][FILL_AHEAD_COUNT];  // from memory, by distance; 0: not timed
  // For pictures past the bound, tried on the first of them (see
  // fill_learn_next): each kernel and distance timed from memory, the
  // fastest there first (from_memory); from_memory alone when named.
  int32_t candidates;
  FILL_USE candidate[FILL_PAIR_SLOTS];
};

// A picture of `width` by `height` pixels past the bound: filled from memory.
static inline int fill_past_bound(const FILL_CHOICE *choice, int32_t width, int32_t height) {
  return (int64_t)width * height * (int64_t)sizeof(YC_PIXEL) > choice->from_memory_past;
}

// What the timing takes for a picture of `width` by `height` pixels (past the
// bound, the first candidate to try).
static inline const FILL_USE *fill_use_for(const FILL_CHOICE *choice, int32_t width, int32_t height) {
  return fill_past_bound(choice, width, height) ? &choice->from_memory : &choice->in_cache;
}

// The offered kernel of that name, or -1.
[[maybe_unused]] static int32_t fill_kernel_named(const FILL_KERNEL *table, int32_t count, const char *name) {
  if (name == 0) return -1;
  for (int32_t i = 0; i < count; i++) {
    const char *a = table[i].name, *b = name;
    while (*a && *a == *b) a++, b++;
    if (*a == 0 && *b == 0 && table[i].offered()) return i;
  }
  return -1;
}

static inline int fill_tied(uint64_t ticks, uint64_t fastest) {
  return ticks != 0 && ticks <= fastest + fastest / FILL_TIE_SHARE;
}

// Of the kernels with ticks, the fastest, or on a tie the one of highest
// rank; -1 when none has ticks.
[[maybe_unused]] static int32_t fill_kernel_fastest(const FILL_KERNEL *table, int32_t count, const uint64_t *ticks) {
  int32_t fastest = -1;
  for (int32_t i = 0; i < count; i++)
    if (ticks[i] != 0 && (fastest < 0 || ticks[i] < ticks[fastest])) fastest = i;
  if (fastest < 0) return -1;
  int32_t chosen = fastest;
  for (int32_t i = 0; i < count; i++)
    if (fill_tied(ticks[i], ticks[fastest]) && table[i].tie_rank > table[chosen].tie_rank) chosen = i;
  return chosen;
}

// Of one kernel's distances timed from memory, the shortest within 1/share
// of the fastest; -1 when none was timed. From memory a tie is within 1/32
// (FILL_TIE_SHARE); for pictures in the cache, where a prefetch finds its
// line there already and only costs, within 1/8 (FILL_CACHE_AHEAD_SHARE):
// on the AMD EPYC (Zen 4) of the figures, 192 bytes ahead were 3 % faster
// than none from memory and 5 to 8 % slower over a 1080p picture in the
// last-level cache.
static const int32_t FILL_CACHE_AHEAD_SHARE = 8;
[[maybe_unused]] static int32_t fill_ahead_fastest(const uint64_t *ticks, int32_t share) {
  int32_t fastest = -1;
  for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
    if (ticks[a] != 0 && (fastest < 0 || ticks[a] < ticks[fastest])) fastest = a;
  if (fastest < 0) return -1;
  for (int32_t a = 0; a < fastest; a++)
    if (ticks[a] != 0 && ticks[a] <= ticks[fastest] + ticks[fastest] / (uint64_t)share) return a;
  return fastest;
}

// Of the kernels and distances timed from memory, the fastest pair; on a
// tie the kernel of highest rank, at the shortest of its tied distances.
// kernel -1 when none was timed.
[[maybe_unused]] static FILL_USE fill_fastest_from_memory(const FILL_KERNEL *table, int32_t count,
                                                          const uint64_t (*ticks)[FILL_AHEAD_COUNT]) {
  FILL_USE none = {-1, 0};
  uint64_t fastest = 0;
  for (int32_t i = 0; i < count; i++)
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
      if (ticks[i][a] != 0 && (fastest == 0 || ticks[i][a] < fastest)) fastest = ticks[i][a];
  if (fastest == 0) return none;
  FILL_USE chosen = none;
  for (int32_t i = 0; i < count; i++)
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
      if (fill_tied(ticks[i][a], fastest) && (chosen.kernel < 0 || table[i].tie_rank > table[chosen.kernel].tie_rank)) {
        chosen.kernel = i;
        chosen.ahead = fill_aheads[a];
        break;  // the shortest tied distance of this kernel
      }
  return chosen;
}

// A kernel's distance in bytes by its ticks from memory (see
// fill_ahead_fastest): 0 for one that does not look ahead, and where
// nothing was timed the distance of before.
static inline int32_t fill_ahead_of(const FILL_KERNEL *kernel, const uint64_t *ticks, int32_t share) {
  const int32_t a = fill_ahead_fastest(ticks, share);
  return !kernel->looks_ahead ? 0 : a >= 0 ? fill_aheads[a] : FILL_AHEAD_UNTIMED;
}

// The distances of kernel i that are timed: all of them if it looks ahead, else none ahead.
static inline int32_t fill_aheads_of(const FILL_KERNEL *kernel) { return kernel->looks_ahead ? FILL_AHEAD_COUNT : 1; }

#if HAVE_FILL_X86
// From memory: every kernel marked in `offered` at each of its distances
// fills the whole buffer once, its lines flushed just before; when there are
// fewer than two such pairs, or no CLFLUSH, nothing is timed.
static void fill_time_from_memory(const FILL_KERNEL *table, int32_t count, const int *offered, YC_PIXEL *buffer,
                                  uint64_t (*ticks)[FILL_AHEAD_COUNT]) {
  int32_t pairs = 0;
  for (int32_t i = 0; i < count; i++) pairs += offered[i] ? fill_aheads_of(&table[i]) : 0;
  if (pairs < 2 || !cpu_has_clflush()) return;
  const int32_t line = clflush_line_bytes(), bytes = FILL_TIMING_PIXELS * (int32_t)sizeof(YC_PIXEL);
  for (int32_t round = 0; round <= FILL_COLD_ROUNDS; round++)
    for (int32_t i = 0; i < count; i++)
      for (int32_t a = 0; offered[i] && a < fill_aheads_of(&table[i]); a++) {
        fill_flush(buffer, bytes, line);
        const uint64_t start = fill_ticks(1);
        table[i].fill(buffer, FILL_COLD_WIDTH, FILL_COLD_ROWS, FILL_COLD_WIDTH, -1234, 567, fill_aheads[a]);
        __asm__ volatile("" ::: "memory");
        uint64_t t = fill_ticks(1) - start;
        if (t == 0) t = 1;
        if (round > 0 && (ticks[i][a] == 0 || t < ticks[i][a])) ticks[i][a] = t;
      }
}

// In the cache: every kernel marked in `offered`, none ahead (in the cache
// a prefetch finds its line there), when there are two or more.
static void fill_time_in_cache(const FILL_KERNEL *table, int32_t count, const int *offered, YC_PIXEL *buffer,
                               uint64_t *ticks) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) n += offered[i] != 0;
  if (n < 2) return;
  const int fenced = cpu_has_sse2();
  for (int32_t round = 0; round <= FILL_TIMING_ROUNDS; round++)
    for (int32_t i = 0; i < count; i++) {
      if (!offered[i]) continue;
      const uint64_t start = fill_ticks(fenced);
      for (int32_t pass = 0; pass < FILL_TIMING_PASSES; pass++) {
        table[i].fill(buffer, FILL_TIMING_WIDTH, FILL_TIMING_ROWS, FILL_TIMING_WIDTH, -1234, 567, 0);
        __asm__ volatile("" ::: "memory");  // every pass is made
      }
      uint64_t t = fill_ticks(fenced) - start;
      if (t == 0) t = 1;
      if (round > 0 && (ticks[i] == 0 || t < ticks[i])) ticks[i] = t;
    }
}
#endif

[[maybe_unused]] static void fill_list_candidates(const FILL_KERNEL *table, int32_t count, struct FILL_CHOICE *c);

// The kernel for each regime: the one `wanted` names if the processor
// offers it, else the fastest by the timing over `buffer` (FILL_TIMING_PIXELS
// pixels, whose y is left as it was), else the only one offered; and the
// distance of a kernel that looks ahead, the fastest from memory (the named
// kernel's too), and in the cache the shortest near it (see
// fill_ahead_fastest). A kernel more than three times as slow as the plain
// loop in the cache is not timed from memory, where the plain loop's stores
// wait for memory as every kernel's do. `count` is at most FILL_KERNEL_SLOTS, and the
// table's last kernel, the plain loop, is offered everywhere. Allocates
// nothing, starts no thread and calls nothing of the system: it takes a
// millisecond or two.
[[maybe_unused]] static void fill_choose(const FILL_KERNEL *table, int32_t count, const char *wanted,
                                         YC_PIXEL *buffer, FILL_CHOICE *out) {
  if (count > FILL_KERNEL_SLOTS) count = FILL_KERNEL_SLOTS;
  for (int32_t i = 0; i < FILL_KERNEL_SLOTS; i++) {
    out->ticks[i] = 0;
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) out->cold_ticks[i][a] = 0;
  }
#if HAVE_FILL_X86
  out->cache_bytes = fill_cache_bytes();
#else
  out->cache_bytes = 0;
#endif
  out->from_memory_past = (out->cache_bytes > 0 ? out->cache_bytes : FILL_CACHE_UNREPORTED) / 2;
  const int32_t named = fill_kernel_named(table, count, wanted);
  out->by_name = named >= 0;
  int offered[FILL_KERNEL_SLOTS], cold[FILL_KERNEL_SLOTS];
  for (int32_t i = 0; i < count; i++) offered[i] = named >= 0 ? i == named : table[i].offered();
#if HAVE_FILL_X86
  fill_time_in_cache(table, count, offered, buffer, out->ticks);
  const uint64_t plain = out->ticks[count - 1];
  for (int32_t i = 0; i < count; i++) cold[i] = offered[i] && (plain == 0 || out->ticks[i] <= 3 * plain);
  fill_time_from_memory(table, count, cold, buffer, out->cold_ticks);
#else
  (void)buffer;
  (void)cold;
#endif
  int32_t chosen = named >= 0 ? named : fill_kernel_fastest(table, count, out->ticks);
  for (int32_t i = count - 1; chosen < 0; i--)  // nothing timed: the one offered
    if (i == 0 || offered[i]) chosen = i;
  out->in_cache.kernel = chosen;
  out->in_cache.ahead = fill_ahead_of(&table[chosen], out->cold_ticks[chosen], FILL_CACHE_AHEAD_SHARE);
  if (named >= 0) {
    out->from_memory.kernel = chosen;
    out->from_memory.ahead = fill_ahead_of(&table[chosen], out->cold_ticks[chosen], FILL_TIE_SHARE);
  } else {
    out->from_memory = fill_fastest_from_memory(table, count, out->cold_ticks);
  }
  if (out->from_memory.kernel < 0) out->from_memory = out->in_cache;  // nothing timed from memory
  fill_list_candidates(table, count, out);
}

// Pictures past the bound are the regime that the timing from memory can
// only approach: over 192 KB, lines that nothing evicts, it put this AMD
// EPYC's (Zen 4) masked stores first by a quarter and no prefetch before
// 192 bytes ahead, while over whole 4K and 8K pictures, whose every line
// written evicts one written before, its plain stores were as fast or
// faster (prefetchw 192 bytes ahead 0.79 to 0.98 of the read-modify-write
// pass, none ahead up to 1.24, avx512 0.95 to 1.16, in runs side by side).
// So the first pictures past the bound try the candidates in turn,
// FILL_LEARN_TRIES each, timed whole (their bands included), and from then
// on the fastest by ticks a pixel over its best picture fills them, a tie
// within 1/32 going to the one faster from memory. This is the one thing the
// plug-in keeps from one picture to the next, in a record of its own that
// the calls change atomically; what it fills is the same whichever kernel
// fills it. Each call hands its picture's kernel to its own workers; calls
// that try at once share the memory they wait on, and the choice is then
// the slower for it, never wrong.
static const int32_t FILL_LEARN_TRIES = 5;

struct FILL_LEARNING {
  uint32_t pictures;               // pictures past the bound begun
  uint32_t told;                   // tries whose time was told
  uint32_t best[FILL_PAIR_SLOTS];  // each candidate's best picture, ticks per 256 pixels; 0: none yet
  int32_t settled;                 // the candidate taken from now on; -1: still trying
};
#define FILL_LEARNING_START {0, 0, {0}, -1}

// The candidates: every kernel with ticks from memory, at each of its
// distances within 1/8 of its fastest there (the timing from memory
// misjudges kernels against each other more than a kernel's distances:
// 512 bytes ahead came last both there and over whole pictures), the
// fastest first.
static const int32_t FILL_CANDIDATE_SHARE = 8;
[[maybe_unused]] static void fill_list_candidates(const FILL_KERNEL *table, int32_t count, FILL_CHOICE *c) {
  c->candidates = 1;
  c->candidate[0] = c->from_memory;
  if (c->by_name) return;
  uint64_t left[FILL_KERNEL_SLOTS][FILL_AHEAD_COUNT];
  for (int32_t i = 0; i < count; i++) {
    uint64_t fastest = 0;
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
      if (c->cold_ticks[i][a] != 0 && (fastest == 0 || c->cold_ticks[i][a] < fastest)) fastest = c->cold_ticks[i][a];
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) {
      const uint64_t t = c->cold_ticks[i][a];
      const int listed = i == c->from_memory.kernel && fill_aheads[a] == c->from_memory.ahead;
      left[i][a] = listed || t > fastest + fastest / FILL_CANDIDATE_SHARE ? 0 : t;
    }
  }
  for (;;) {  // the next fastest, by selection: a dozen pairs at most
    int32_t ki = -1, ka = 0;
    for (int32_t i = 0; i < count; i++)
      for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
        if (left[i][a] != 0 && (ki < 0 || left[i][a] < left[ki][ka])) ki = i, ka = a;
    if (ki < 0) return;
    c->candidate[c->candidates].kernel = ki;
    c->candidate[c->candidates].ahead = table[ki].looks_ahead ? fill_aheads[ka] : 0;
    c->candidates++;
    left[ki][ka] = 0;
  }
}

// Of the candidates whose tries were told, the fastest, or within 1/32 of
// it the one listed first; 0 when none was told.
[[maybe_unused]] static int32_t fill_learn_leader(const FILL_CHOICE *c, FILL_LEARNING *l) {
  uint32_t fastest = 0;
  for (int32_t i = 0; i < c->candidates; i++) {
    const uint32_t b = __atomic_load_n(&l->best[i], __ATOMIC_RELAXED);
    if (b != 0 && (fastest == 0 || b < fastest)) fastest = b;
  }
  int32_t winner = 0;
  for (int32_t i = c->candidates - 1; i >= 0; i--) {
    const uint32_t b = __atomic_load_n(&l->best[i], __ATOMIC_RELAXED);
    if (b != 0 && b <= fastest + fastest / FILL_TIE_SHARE) winner = i;
  }
  return winner;
}

// The leader, once every try is told; settles the record on it (once: a
// call that settled first wins).
[[maybe_unused]] static int32_t fill_learn_settle(const FILL_CHOICE *c, FILL_LEARNING *l) {
  const int32_t winner = fill_learn_leader(c, l);
  int32_t unsettled = -1;
  __atomic_compare_exchange_n(&l->settled, &unsettled, winner, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return __atomic_load_n(&l->settled, __ATOMIC_ACQUIRE);
}

// The candidate that fills the next picture past the bound; `*trying` 1
// when that picture is one of the tries, to be timed and told to
// fill_learn_tried.
[[maybe_unused]] static int32_t fill_learn_next(const FILL_CHOICE *c, FILL_LEARNING *l, int *trying) {
  *trying = 0;
  if (c->candidates < 2) return 0;
  const int32_t settled = __atomic_load_n(&l->settled, __ATOMIC_ACQUIRE);
  if (settled >= 0) return settled;
  const uint32_t n = __atomic_fetch_add(&l->pictures, 1, __ATOMIC_RELAXED);
  const uint32_t tries = (uint32_t)(c->candidates * FILL_LEARN_TRIES);
  if (n < tries) {
    *trying = 1;
    return (int32_t)(n % (uint32_t)c->candidates);
  }
  // Tries begun by calls at once and not told yet: a batch's threads begin
  // as many as they are before the first is told, and one told alone is no
  // choice among the candidates.
  if (__atomic_load_n(&l->told, __ATOMIC_ACQUIRE) < tries) return fill_learn_leader(c, l);
  return fill_learn_settle(c, l);
}

// A candidate's best picture, by its time over `pixels` pixels.
static inline void fill_learn_best(FILL_LEARNING *l, int32_t index, uint64_t ticks, int64_t pixels) {
  uint64_t per = ticks * 256 / (uint64_t)pixels;
  if (per == 0) per = 1;
  const uint32_t t = per > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)per;
  uint32_t seen = __atomic_load_n(&l->best[index], __ATOMIC_RELAXED);
  while ((seen == 0 || t < seen) &&
         !__atomic_compare_exchange_n(&l->best[index], &seen, t, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// A try's time over a picture of `pixels` pixels, told.
[[maybe_unused]] static void fill_learn_tried(FILL_LEARNING *l, int32_t index, uint64_t ticks, int64_t pixels) {
  if (pixels > 0) fill_learn_best(l, index, ticks, pixels);
  __atomic_fetch_add(&l->told, 1, __ATOMIC_RELEASE);
}

#endif
