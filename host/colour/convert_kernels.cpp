#include "host/colour/convert_kernels.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MORVANE_SSE41 1
#endif

namespace morvane {

#ifdef MORVANE_SSE41

namespace {

using Mask = std::array<uint8_t, 16>;

// Eight YC pixels are 24 words in three registers: word k is pixel k / 3's
// y, cb or cr (k % 3). A mask takes the words of one kind into or out of
// register r; 0x80 makes a zero byte.
constexpr Mask word_mask(int r, int kind, bool to_pixels) {
  Mask m{};
  for (int w = 0; w < 8; w++) {
    int from = -1;
    if (to_pixels) {  // output word w of register r, from a register of eight words of the kind
      const int k = 8 * r + w;
      if (k % 3 == kind) from = k / 3;
    } else {  // output word w (pixel w) of the kind, from register r
      const int k = 3 * w + kind;
      if (k / 8 == r) from = k % 8;
    }
    m[2 * w] = from < 0 ? 0x80 : uint8_t(2 * from);
    m[2 * w + 1] = from < 0 ? 0x80 : uint8_t(2 * from + 1);
  }
  return m;
}

// The y words of eight pixels into place, and their cb cr pairs (a pair
// for two pixels) into the words between.
constexpr std::array<Mask, 3> luma_masks = {word_mask(0, 0, true), word_mask(1, 0, true), word_mask(2, 0, true)};
constexpr Mask chroma_mask(int r) {
  Mask m{};
  for (int w = 0; w < 8; w++) {
    const int k = 8 * r + w, p = k / 3, c = k % 3;
    const int from = 2 * (p / 2) + (c - 1);
    m[2 * w] = c == 0 ? 0x80 : uint8_t(2 * from);
    m[2 * w + 1] = c == 0 ? 0x80 : uint8_t(2 * from + 1);
  }
  return m;
}
constexpr std::array<Mask, 3> chroma_masks = {chroma_mask(0), chroma_mask(1), chroma_mask(2)};
// from pixels: [register][kind]
constexpr std::array<std::array<Mask, 3>, 3> unpack_masks = {{
    {word_mask(0, 0, false), word_mask(0, 1, false), word_mask(0, 2, false)},
    {word_mask(1, 0, false), word_mask(1, 1, false), word_mask(1, 2, false)},
    {word_mask(2, 0, false), word_mask(2, 1, false), word_mask(2, 2, false)},
}};

__attribute__((target("sse4.1"))) inline __m128i load(const Mask &m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.data()));
}

// (v * a + b) >> 16 for four samples as 32-bit lanes
__attribute__((target("sse4.1"))) inline __m128i scale_in(__m128i v, __m128i a, __m128i b) {
  return _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(v, a), b), 16);
}

__attribute__((target("sse4.1"))) inline __m128i deinterleave(__m128i a0, __m128i a1, __m128i a2, int kind) {
  const auto &m = unpack_masks;
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, load(m[0][kind])), _mm_shuffle_epi8(a1, load(m[1][kind]))),
                      _mm_shuffle_epi8(a2, load(m[2][kind])));
}

struct Pixels8 {
  __m128i y, cb, cr;  // eight words each
};

__attribute__((target("sse4.1"))) inline Pixels8 load_pixels(const YC_PIXEL *p) {
  const auto *b = reinterpret_cast<const __m128i *>(p);
  const __m128i a0 = _mm_loadu_si128(b), a1 = _mm_loadu_si128(b + 1), a2 = _mm_loadu_si128(b + 2);
  return {deinterleave(a0, a1, a2, 0), deinterleave(a0, a1, a2, 1), deinterleave(a0, a1, a2, 2)};
}

// low + ((v * span + 2048) >> 12) for eight words, as saturated bytes in the low half
__attribute__((target("sse4.1"))) inline __m128i luma_out(__m128i y, __m128i span_round, __m128i low) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = _mm_add_epi32(_mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, one), span_round), 12), low);
  const __m128i hi = _mm_add_epi32(_mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, one), span_round), 12), low);
  const __m128i words = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(words, words);
}

// The mean of each block's sum of n = 1 << shift values, rounded half away
// from zero, to a sample; four blocks, as saturated bytes in the low 32 bits.
__attribute__((target("sse4.1"))) inline __m128i chroma_out(__m128i sum, int shift, __m128i span, __m128i mid) {
  const __m128i half = _mm_set1_epi32((1 << shift) >> 1);
  const __m128i m = _mm_sign_epi32(_mm_srli_epi32(_mm_add_epi32(_mm_abs_epi32(sum), half), shift), sum);
  const __m128i s = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(m, span), _mm_set1_epi32(2048)), 12), mid);
  const __m128i words = _mm_packs_epi32(s, s);
  return _mm_packus_epi16(words, words);
}

}  // namespace


__attribute__((target("sse4.1"))) void to_yc_pairs_sse41(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                         int32_t count, const ToYc &k, YC_PIXEL *out) {
  const __m128i ya = _mm_set1_epi32(k.luma_a), yb = _mm_set1_epi32(k.luma_b);
  const __m128i ca = _mm_set1_epi32(k.chroma_a), cb = _mm_set1_epi32(k.chroma_b);
  const __m128i py0 = load(luma_masks[0]), py1 = load(luma_masks[1]), py2 = load(luma_masks[2]);
  const __m128i pc0 = load(chroma_masks[0]), pc1 = load(chroma_masks[1]), pc2 = load(chroma_masks[2]);
  for (int32_t x = 0; x + 8 <= count; x += 8) {
    const __m128i yv = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + x));
    const __m128i luma = _mm_packs_epi32(scale_in(_mm_cvtepu8_epi32(yv), ya, yb),
                                         scale_in(_mm_cvtepu8_epi32(_mm_srli_si128(yv, 4)), ya, yb));
    uint32_t u4, v4;
    std::memcpy(&u4, u + x / 2, 4);
    std::memcpy(&v4, v + x / 2, 4);
    const __m128i uv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(u4)), _mm_cvtsi32_si128(int(v4)));
    const __m128i chroma = _mm_packs_epi32(scale_in(_mm_cvtepu8_epi32(uv), ca, cb),
                                           scale_in(_mm_cvtepu8_epi32(_mm_srli_si128(uv, 4)), ca, cb));
    auto *o = reinterpret_cast<__m128i *>(out + x);
    _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(luma, py0), _mm_shuffle_epi8(chroma, pc0)));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(luma, py1), _mm_shuffle_epi8(chroma, pc1)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(luma, py2), _mm_shuffle_epi8(chroma, pc2)));
  }
}

__attribute__((target("sse4.1"))) void from_yc_pairs_sse41(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count,
                                                           const FromYc &k, uint8_t *y0, uint8_t *y1, uint8_t *u,
                                                           uint8_t *v) {
  const __m128i luma_span = _mm_set1_epi32(int32_t(uint32_t(2048) << 16 | uint16_t(k.luma_span)));
  const __m128i luma_low = _mm_set1_epi32(k.luma_low);
  const __m128i chroma_span = _mm_set1_epi32(k.chroma_span), chroma_mid = _mm_set1_epi32(k.chroma_mid);
  const __m128i ones = _mm_set1_epi16(1);
  const int shift = row1 ? 2 : 1;
  for (int32_t x = 0; x + 8 <= count; x += 8) {
    const Pixels8 a = load_pixels(row0 + x);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(y0 + x), luma_out(a.y, luma_span, luma_low));
    __m128i cb = _mm_madd_epi16(a.cb, ones), cr = _mm_madd_epi16(a.cr, ones);  // sums of pairs
    if (row1) {
      const Pixels8 b = load_pixels(row1 + x);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(y1 + x), luma_out(b.y, luma_span, luma_low));
      cb = _mm_add_epi32(cb, _mm_madd_epi16(b.cb, ones));
      cr = _mm_add_epi32(cr, _mm_madd_epi16(b.cr, ones));
    }
    const int32_t u4 = _mm_cvtsi128_si32(chroma_out(cb, shift, chroma_span, chroma_mid));
    const int32_t v4 = _mm_cvtsi128_si32(chroma_out(cr, shift, chroma_span, chroma_mid));
    std::memcpy(u + x / 2, &u4, 4);
    std::memcpy(v + x / 2, &v4, 4);
  }
}

// The same sixteen pixels at a time: each 128-bit lane does what the SSE4.1
// loop does for eight, pixels 0-7 in the low lane and 8-15 in the high one.
#define AVX2_TARGET __attribute__((target("avx2")))

namespace {

AVX2_TARGET inline __m256i load2(const Mask &m) { return _mm256_broadcastsi128_si256(load(m)); }

AVX2_TARGET inline __m256i scale_in2(__m256i v, __m256i a, __m256i b) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, a), b), 16);
}

// Sixteen bytes scaled to words, the first eight in the low lane.
AVX2_TARGET inline __m256i scale_bytes(__m128i bytes, __m256i a, __m256i b) {
  const __m256i lo = scale_in2(_mm256_cvtepu8_epi32(bytes), a, b);
  const __m256i hi = scale_in2(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), a, b);
  // packs works lane by lane: quarters 0-3 of lo, 0-3 of hi, 4-7 of lo, 4-7 of hi
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

AVX2_TARGET inline __m256i deinterleave2(__m256i a0, __m256i a1, __m256i a2, int kind) {
  const auto &m = unpack_masks;
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a0, load2(m[0][kind])), _mm256_shuffle_epi8(a1, load2(m[1][kind]))),
                         _mm256_shuffle_epi8(a2, load2(m[2][kind])));
}

struct Pixels16 {
  __m256i y, cb, cr;  // pixels 0-7 in the low lanes, 8-15 in the high ones
};

AVX2_TARGET inline Pixels16 load_pixels2(const YC_PIXEL *p) {
  const auto *b = reinterpret_cast<const __m256i *>(p);
  const __m256i r0 = _mm256_loadu_si256(b), r1 = _mm256_loadu_si256(b + 1), r2 = _mm256_loadu_si256(b + 2);
  // 96 bytes: 16-byte pieces A0 A1 A2 of pixels 0-7, B0 B1 B2 of 8-15; lanes (A0 B0), (A1 B1), (A2 B2)
  const __m256i a0 = _mm256_permute2x128_si256(r0, r1, 0x30), a1 = _mm256_permute2x128_si256(r0, r2, 0x21),
                a2 = _mm256_permute2x128_si256(r1, r2, 0x30);
  return {deinterleave2(a0, a1, a2, 0), deinterleave2(a0, a1, a2, 1), deinterleave2(a0, a1, a2, 2)};
}

AVX2_TARGET inline __m256i luma_out2(__m256i y, __m256i span_round, __m256i low) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i lo = _mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, one), span_round), 12), low);
  const __m256i hi = _mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, one), span_round), 12), low);
  const __m256i words = _mm256_packs_epi32(lo, hi);
  return _mm256_packus_epi16(words, words);  // eight bytes at the start of each lane
}

AVX2_TARGET inline __m256i chroma_out2(__m256i sum, int shift, __m256i span, __m256i mid) {
  const __m256i half = _mm256_set1_epi32((1 << shift) >> 1);
  const __m256i m = _mm256_sign_epi32(_mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(sum), half), shift), sum);
  const __m256i s = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(m, span), _mm256_set1_epi32(2048)), 12), mid);
  const __m256i words = _mm256_packs_epi32(s, s);
  return _mm256_packus_epi16(words, words);  // four bytes at the start of each lane
}

// The first `bytes` (4 or 8) of each lane, to two places.
AVX2_TARGET inline void store_lanes(uint8_t *low, uint8_t *high, __m256i v, int bytes) {
  alignas(32) uint8_t lanes[32];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
  std::memcpy(low, lanes, size_t(bytes));
  std::memcpy(high, lanes + 16, size_t(bytes));
}

}  // namespace

AVX2_TARGET void to_yc_pairs_avx2(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                                  YC_PIXEL *out) {
  const __m256i ya = _mm256_set1_epi32(k.luma_a), yb = _mm256_set1_epi32(k.luma_b);
  const __m256i ca = _mm256_set1_epi32(k.chroma_a), cb = _mm256_set1_epi32(k.chroma_b);
  const __m256i py0 = load2(luma_masks[0]), py1 = load2(luma_masks[1]), py2 = load2(luma_masks[2]);
  const __m256i pc0 = load2(chroma_masks[0]), pc1 = load2(chroma_masks[1]), pc2 = load2(chroma_masks[2]);
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m256i luma = scale_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + x)), ya, yb);
    const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2)));
    const __m256i chroma = scale_bytes(uv, ca, cb);
    const __m256i r0 = _mm256_or_si256(_mm256_shuffle_epi8(luma, py0), _mm256_shuffle_epi8(chroma, pc0));
    const __m256i r1 = _mm256_or_si256(_mm256_shuffle_epi8(luma, py1), _mm256_shuffle_epi8(chroma, pc1));
    const __m256i r2 = _mm256_or_si256(_mm256_shuffle_epi8(luma, py2), _mm256_shuffle_epi8(chroma, pc2));
    // lanes (A0 B0), (A1 B1), (A2 B2) to memory order A0 A1 A2 B0 B1 B2
    auto *o = reinterpret_cast<__m256i *>(out + x);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(r0, r1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(r2, r0, 0x30));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(r1, r2, 0x31));
  }
  if (x + 8 <= count) to_yc_pairs_sse41(y + x, u + x / 2, v + x / 2, 8, k, out + x);
}

AVX2_TARGET void from_yc_pairs_avx2(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k,
                                    uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v) {
  const __m256i luma_span = _mm256_set1_epi32(int32_t(uint32_t(2048) << 16 | uint16_t(k.luma_span)));
  const __m256i luma_low = _mm256_set1_epi32(k.luma_low);
  const __m256i chroma_span = _mm256_set1_epi32(k.chroma_span), chroma_mid = _mm256_set1_epi32(k.chroma_mid);
  const __m256i ones = _mm256_set1_epi16(1);
  const int shift = row1 ? 2 : 1;
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const Pixels16 a = load_pixels2(row0 + x);
    store_lanes(y0 + x, y0 + x + 8, luma_out2(a.y, luma_span, luma_low), 8);
    __m256i cb = _mm256_madd_epi16(a.cb, ones), cr = _mm256_madd_epi16(a.cr, ones);
    if (row1) {
      const Pixels16 b = load_pixels2(row1 + x);
      store_lanes(y1 + x, y1 + x + 8, luma_out2(b.y, luma_span, luma_low), 8);
      cb = _mm256_add_epi32(cb, _mm256_madd_epi16(b.cb, ones));
      cr = _mm256_add_epi32(cr, _mm256_madd_epi16(b.cr, ones));
    }
    store_lanes(u + x / 2, u + x / 2 + 4, chroma_out2(cb, shift, chroma_span, chroma_mid), 4);
    store_lanes(v + x / 2, v + x / 2 + 4, chroma_out2(cr, shift, chroma_span, chroma_mid), 4);
  }
  if (x + 8 <= count) from_yc_pairs_sse41(row0 + x, row1 ? row1 + x : nullptr, 8, k, y0 + x, row1 ? y1 + x : y1, u + x / 2, v + x / 2);
}


#endif

namespace {

bool always() { return true; }

const ConvertKernel kernels[] = {
#ifdef MORVANE_SSE41
    {"avx2", "AVX2", [] { return bool(__builtin_cpu_supports("avx2")); }, to_yc_pairs_avx2, from_yc_pairs_avx2},
    {"sse41", "SSE4.1", [] { return bool(__builtin_cpu_supports("sse4.1")); }, to_yc_pairs_sse41, from_yc_pairs_sse41},
#endif
    {"plain", "none (C)", always, nullptr, nullptr},
};

}  // namespace

std::span<const ConvertKernel> convert_kernels() { return kernels; }

const ConvertKernel &plain_convert_kernel() { return kernels[std::size(kernels) - 1]; }

}  // namespace morvane
