// The planar conversions with chroma in pairs of columns (4:2:0 and 4:2:2),
// of 8-bit samples and of 9- to 12-bit ones in 16-bit words: eight pixels at
// a time in SSE4.1 (8 bits only), sixteen in AVX2, thirty-two in AVX-512.
// The tables' values as arithmetic: the converter builds the constants and
// checks them against its tables for every value before it uses these.
#pragma once

#include <cstdint>
#include <span>

#include "host.h"

namespace morvane {

// A sample v to the host's scale: (v * a + b) >> 16, a word above `top`
// (no sample of the depth) taken as `top`.
struct ToYc {
  int32_t luma_a, luma_b, chroma_a, chroma_b, top;
};

// The host's scale to a sample: low + ((v * span + 2048) >> 12), clamped to 0..top.
struct FromYc {
  int32_t luma_low, luma_span, chroma_mid, chroma_span, top;
};

// Pixels [0, count & ~7) of a row; u and v are the row's chroma, one sample per two pixels.
void to_yc_pairs_sse41(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                       YC_PIXEL *out);

// Pixels [0, count & ~7) of one or two rows (row1 null for 4:2:2) back to
// their luma, and the chroma of each block of two or four, its mean
// rounded half away from zero.
void from_yc_pairs_sse41(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0,
                         uint8_t *y1, uint8_t *u, uint8_t *v);

// The same, sixteen pixels at a time in AVX2.
void to_yc_pairs_avx2(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                      YC_PIXEL *out);
void from_yc_pairs_avx2(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0,
                        uint8_t *y1, uint8_t *u, uint8_t *v);

// 9- to 12-bit samples in 16-bit words, sixteen pixels at a time in AVX2.
void to_yc_pairs16_avx2(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t count, const ToYc &k,
                        YC_PIXEL *out);
void from_yc_pairs16_avx2(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint16_t *y0,
                          uint16_t *y1, uint16_t *u, uint16_t *v);

// Both depths thirty-two pixels at a time in AVX-512 (F, BW, VL), the last
// step masked.
void to_yc_pairs_avx512(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                        YC_PIXEL *out);
void from_yc_pairs_avx512(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0,
                          uint8_t *y1, uint8_t *u, uint8_t *v);
void to_yc_pairs16_avx512(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t count, const ToYc &k,
                          YC_PIXEL *out);
void from_yc_pairs16_avx512(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint16_t *y0,
                            uint16_t *y1, uint16_t *u, uint16_t *v);

// The loops of one instruction set, in a table like the plug-in's fill
// kernels: the widest first, by the same names, each with what it needs. The
// plain kernel has no loops of its own (null): the converter's scalar
// loops, which every kernel must agree with.
// A kernel without 16-bit loops leaves those samples to the scalar loops.
struct ConvertKernel {
  const char *name;  // "avx512", "avx2", "sse41", "plain"
  const char *needs;
  bool (*offered)();  // by this processor
  void (*to_yc_pairs)(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                      YC_PIXEL *out);
  void (*from_yc_pairs)(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint8_t *y0,
                        uint8_t *y1, uint8_t *u, uint8_t *v);
  void (*to_yc_pairs16)(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t count, const ToYc &k,
                        YC_PIXEL *out) = nullptr;
  void (*from_yc_pairs16)(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k, uint16_t *y0,
                          uint16_t *y1, uint16_t *u, uint16_t *v) = nullptr;
};

std::span<const ConvertKernel> convert_kernels();
const ConvertKernel &plain_convert_kernel();

}  // namespace morvane
