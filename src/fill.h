// The fill kernels: cb and cr into the first `width` pixels of each of `rows`
// rows, `pitch` pixels apart; y untouched, nothing of the picture read, nothing
// outside those cells written. Every kernel stores the same bytes; the plain
// loop is the reference and the last resort.
//
// One table lists them with the processor features each needs, and one
// choice picks among those the processor offers: the kernel named by the
// caller (MORVANE_KERNEL) if offered, else the fastest over a buffer of the
// caller's, timed with the time-stamp counter. The plug-in's one source unit
// makes the choice once as it loads; the kernel test, the fill benchmark and
// the command-line host include this file and make the same choice, so they
// can show it with its figures.
#ifndef MORVANE_FILL_H
#define MORVANE_FILL_H

#include "host.h"

typedef void FILL_ROWS(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr);

static void fill_rows_plain(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb,
                            int16_t cr) {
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
AVX512 static void fill_rows_avx512(YC_PIXEL *first, int32_t width, int32_t rows,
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

AVX2 static void fill_rows_avx2(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr) {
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
      if (left >= 16 + FILL_AHEAD / 6) {  // the row's lines ahead, as the AVX-512 kernel asks for them
        __builtin_prefetch(row + FILL_AHEAD, 1, 3);
        __builtin_prefetch(row + FILL_AHEAD + 64, 1, 3);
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
// as one 32-bit word, with the row's lines asked for FILL_AHEAD bytes ahead
// for writing, three for every 32 pixels.
PRFCHW static void fill_rows_prefetchw(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb,
                                       int16_t cr) {
  if (width <= 0) return;
  const uint32_t pair = (uint32_t)(uint16_t)cb | (uint32_t)(uint16_t)cr << 16;
  for (int32_t i = 0; i < rows; i++) {
    unsigned char *row = (unsigned char *)(first + (intptr_t)i * pitch);
    int32_t j = 0;
    for (; j + 32 <= width; j += 32) {
      unsigned char *p = row + 6 * (intptr_t)j;
      if (j + 32 + FILL_AHEAD / 6 <= width) {
        __builtin_prefetch(p + FILL_AHEAD, 1, 3);
        __builtin_prefetch(p + FILL_AHEAD + 64, 1, 3);
        __builtin_prefetch(p + FILL_AHEAD + 128, 1, 3);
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
#endif


static int cpu_has_nothing_needed(void) { return 1; }

struct FILL_KERNEL {
  const char *name;      // as MORVANE_KERNEL names it
  FILL_ROWS *fill;
  const char *needs;     // the instruction sets, for people
  int (*offered)(void);  // by this processor and its system
  int tie_rank;          // of kernels timed alike, the higher rank is taken
};

// Most demanding first; the plain loop, last, is offered everywhere. On a
// tie the simpler kernel is taken, except that the prefetchw kernel is taken
// over the plain loop: it is the plain loop's stores with write prefetches,
// which pay off only on lines not yet in the cache, and the timing buffer is
// in the cache.
static const FILL_KERNEL fill_kernels[] = {
#if HAVE_FILL_X86
    {"avx512", fill_rows_avx512, "AVX-512F, AVX-512BW, PREFETCHW", cpu_has_avx512bw, 0},
    {"avx2", fill_rows_avx2, "AVX, AVX2", cpu_has_avx2, 1},
    {"prefetchw", fill_rows_prefetchw, "PREFETCHW", cpu_has_prefetchw, 3},
#endif
    {"plain", fill_rows_plain, "none (C)", cpu_has_nothing_needed, 2},
};
static const int32_t FILL_KERNEL_COUNT = (int32_t)(sizeof fill_kernels / sizeof fill_kernels[0]);

// The timing: each kernel offered fills a buffer of FILL_TIMING_ROWS rows of
// FILL_TIMING_WIDTH pixels (24 KB, inside the first-level cache) four times
// over, in rounds that take every kernel in turn, so that each sees the
// processor as the others do; the first round only warms up (pages, lines,
// vector units), and each kernel keeps its best round, so that one
// interruption cannot make a fast kernel look slow. Kernels within 1/32 of
// the fastest count as tied.
static const int32_t FILL_TIMING_WIDTH = 512;
static const int32_t FILL_TIMING_ROWS = 8;
static const int32_t FILL_TIMING_PIXELS = FILL_TIMING_WIDTH * FILL_TIMING_ROWS;
static const int32_t FILL_TIMING_PASSES = 4;
static const int32_t FILL_TIMING_ROUNDS = 8;
static const int32_t FILL_TIE_SHARE = 32;
enum { FILL_KERNEL_SLOTS = 8 };  // the most kernels a table may have

// What the choice found, for the one who asked and for people.
struct FILL_CHOICE {
  int32_t chosen;                     // index into the table
  int32_t by_name;                    // 1: the kernel was named; 0: timed, or the only one offered
  uint64_t ticks[FILL_KERNEL_SLOTS];  // each kernel's best round in time-stamp ticks; 0: not timed
};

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

// Of the kernels with ticks, the fastest, or on a tie the one of highest
// rank; -1 when none has ticks.
[[maybe_unused]] static int32_t fill_kernel_fastest(const FILL_KERNEL *table, int32_t count, const uint64_t *ticks) {
  int32_t fastest = -1;
  for (int32_t i = 0; i < count; i++)
    if (ticks[i] != 0 && (fastest < 0 || ticks[i] < ticks[fastest])) fastest = i;
  if (fastest < 0) return -1;
  const uint64_t tied = ticks[fastest] + ticks[fastest] / FILL_TIE_SHARE;
  int32_t chosen = fastest;
  for (int32_t i = 0; i < count; i++)
    if (ticks[i] != 0 && ticks[i] <= tied && table[i].tie_rank > table[chosen].tie_rank) chosen = i;
  return chosen;
}

// Times every offered kernel of the table (at most FILL_KERNEL_SLOTS) over
// `buffer` (FILL_TIMING_PIXELS pixels, whose y is left as it was) when more
// than one is offered; the others, and all when one is offered, get 0.
[[maybe_unused]] static void fill_time_kernels(const FILL_KERNEL *table, int32_t count, YC_PIXEL *buffer, uint64_t *ticks) {
  int offered[FILL_KERNEL_SLOTS];
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    ticks[i] = 0;
    offered[i] = table[i].offered();
    n += offered[i] != 0;
  }
#if HAVE_FILL_X86
  if (n < 2) return;
  const int fenced = cpu_has_sse2();
  for (int32_t round = 0; round <= FILL_TIMING_ROUNDS; round++)
    for (int32_t i = 0; i < count; i++) {
      if (!offered[i]) continue;
      const uint64_t start = fill_ticks(fenced);
      for (int32_t pass = 0; pass < FILL_TIMING_PASSES; pass++) {
        table[i].fill(buffer, FILL_TIMING_WIDTH, FILL_TIMING_ROWS, FILL_TIMING_WIDTH, -1234, 567);
        __asm__ volatile("" ::: "memory");  // every pass is made
      }
      uint64_t t = fill_ticks(fenced) - start;
      if (t == 0) t = 1;
      if (round > 0 && (ticks[i] == 0 || t < ticks[i])) ticks[i] = t;
    }
#else
  (void)buffer;
  (void)n;
#endif
}

// The kernel to use: the one `wanted` names if the processor offers it, else
// the fastest by the timing over `buffer` (see fill_time_kernels), else the
// only one offered. `count` is at most FILL_KERNEL_SLOTS, and the table's
// last kernel is offered everywhere. Allocates nothing, starts no thread and
// calls nothing of the system: it takes well under a millisecond.
[[maybe_unused]] static void fill_choose(const FILL_KERNEL *table, int32_t count, const char *wanted,
                                         YC_PIXEL *buffer, FILL_CHOICE *out) {
  if (count > FILL_KERNEL_SLOTS) count = FILL_KERNEL_SLOTS;
  for (int32_t i = 0; i < FILL_KERNEL_SLOTS; i++) out->ticks[i] = 0;
  out->chosen = fill_kernel_named(table, count, wanted);
  out->by_name = out->chosen >= 0;
  if (out->by_name) return;
  fill_time_kernels(table, count, buffer, out->ticks);
  out->chosen = fill_kernel_fastest(table, count, out->ticks);
  for (int32_t i = count - 1; out->chosen < 0; i--)  // nothing timed: the one offered
    if (i == 0 || table[i].offered()) out->chosen = i;
}

#endif
