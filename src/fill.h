// The fill kernels: cb and cr into the first `width` pixels of each of `rows`
// rows, `pitch` pixels apart; y untouched, nothing of the picture read, nothing
// outside those cells written. Every kernel stores the same bytes; the plain
// loop is the reference and the fallback.
//
// One table lists them, fastest first, each with the processor features it
// needs. The plug-in's one source unit includes this file and takes the first
// kernel the processor offers; the kernel test and the fill benchmark include
// it too and walk the same table.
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

// AMD's family 17h (Zen to Zen 2) microcodes 256-bit masked stores, each
// then many cycles long: there the plain loop is expected to be the faster.
static int cpu_has_slow_masked_stores(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || b != 0x68747541u || d != 0x69746e65u || c != 0x444d4163u) return 0;  // "AuthenticAMD"
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const unsigned family = ((a >> 8) & 0xF) == 0xF ? 0xF + ((a >> 20) & 0xFF) : (a >> 8) & 0xF;
  return family == 0x17;
}

// AVX2 in the processor and its registers saved by the system, and masked
// stores at full speed.
static int cpu_has_avx2(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6) != 6) return 0;  // SSE and AVX state
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) && !cpu_has_slow_masked_stores();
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
#endif


static int cpu_has_nothing_needed(void) { return 1; }

// CPU levels: a kernel of level L needs the features of every level up to L.
static const int FILL_LEVEL_PLAIN = 0;   // any processor
static const int FILL_LEVEL_AVX2 = 1;    // AVX2
static const int FILL_LEVEL_AVX512 = 2;  // AVX-512F, AVX-512BW, PREFETCHW
static const int FILL_LEVEL_MAX = 2;

struct FILL_KERNEL {
  const char *name;
  FILL_ROWS *fill;
  int level;
  const char *needs;    // the instruction sets, for people
  int (*offered)(void);  // by this processor and its system
};

static const FILL_KERNEL fill_kernels[] = {
#if HAVE_FILL_X86
    {"avx512", fill_rows_avx512, FILL_LEVEL_AVX512, "AVX-512F, AVX-512BW, PREFETCHW", cpu_has_avx512bw},
    {"avx2", fill_rows_avx2, FILL_LEVEL_AVX2, "AVX, AVX2 (not on AMD family 17h)", cpu_has_avx2},
#endif
    {"plain", fill_rows_plain, FILL_LEVEL_PLAIN, "none (C)", cpu_has_nothing_needed},
};
static const int FILL_KERNEL_COUNT = (int)(sizeof fill_kernels / sizeof fill_kernels[0]);

// The first kernel of at most `max_level` that the processor offers; the
// plain loop, last in the table, is always offered.
[[maybe_unused]] static const FILL_KERNEL *choose_fill_kernel(int max_level) {
  for (int i = 0; i < FILL_KERNEL_COUNT; i++)
    if (fill_kernels[i].level <= max_level && fill_kernels[i].offered()) return &fill_kernels[i];
  return &fill_kernels[FILL_KERNEL_COUNT - 1];
}

#endif
