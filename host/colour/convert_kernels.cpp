#include "host/colour/convert_kernels.h"

#include <algorithm>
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

// The shuffles that put sixteen pixels' luma words and cb cr pairs into
// their YC words.
struct Interleave2 {
  __m256i py0, py1, py2, pc0, pc1, pc2;
};

AVX2_TARGET inline Interleave2 interleave2() {
  return {load2(luma_masks[0]),   load2(luma_masks[1]),   load2(luma_masks[2]),
          load2(chroma_masks[0]), load2(chroma_masks[1]), load2(chroma_masks[2])};
}

// Sixteen pixels' luma words and cb cr pairs, in order (pixels 0-7 in the
// low lanes), to their YC words.
AVX2_TARGET inline void store_yc2(__m256i luma, __m256i chroma, const Interleave2 &m, YC_PIXEL *out) {
  const __m256i r0 = _mm256_or_si256(_mm256_shuffle_epi8(luma, m.py0), _mm256_shuffle_epi8(chroma, m.pc0));
  const __m256i r1 = _mm256_or_si256(_mm256_shuffle_epi8(luma, m.py1), _mm256_shuffle_epi8(chroma, m.pc1));
  const __m256i r2 = _mm256_or_si256(_mm256_shuffle_epi8(luma, m.py2), _mm256_shuffle_epi8(chroma, m.pc2));
  // lanes (A0 B0), (A1 B1), (A2 B2) to memory order A0 A1 A2 B0 B1 B2
  auto *o = reinterpret_cast<__m256i *>(out);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(r0, r1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(r2, r0, 0x30));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(r1, r2, 0x31));
}

}  // namespace

AVX2_TARGET void to_yc_pairs_avx2(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count, const ToYc &k,
                                  YC_PIXEL *out) {
  const __m256i ya = _mm256_set1_epi32(k.luma_a), yb = _mm256_set1_epi32(k.luma_b);
  const __m256i ca = _mm256_set1_epi32(k.chroma_a), cb = _mm256_set1_epi32(k.chroma_b);
  const Interleave2 m = interleave2();
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m256i luma = scale_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + x)), ya, yb);
    const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2)));
    store_yc2(luma, scale_bytes(uv, ca, cb), m, out + x);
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


// 9 to 12 bits in words, sixteen pixels at a time as the 8-bit loop does
// them, and a last eight one by one by the same arithmetic.
namespace {

// Sixteen words (two halves of eight) scaled, in order.
AVX2_TARGET inline __m256i scale_words(__m128i lo8, __m128i hi8, __m256i a, __m256i b) {
  const __m256i lo = scale_in2(_mm256_cvtepu16_epi32(lo8), a, b);
  const __m256i hi = scale_in2(_mm256_cvtepu16_epi32(hi8), a, b);
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

inline int16_t scaled(uint32_t v, int32_t top, int32_t a, int32_t b) {
  return int16_t((int32_t(std::min<uint32_t>(v, uint32_t(top))) * a + b) >> 16);
}

inline uint16_t sample_of(int32_t v, int32_t low, int32_t span, int32_t top) {
  return uint16_t(std::clamp(low + ((v * span + 2048) >> 12), 0, top));
}

// The mean of a block's sum of n = 1 << shift values rounded half away from zero.
inline int32_t block_mean(int32_t sum, int shift) {
  const int32_t m = (std::abs(sum) + ((1 << shift) >> 1)) >> shift;
  return sum < 0 ? -m : m;
}

void to_yc_pairs16_tail(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t from, int32_t to,
                        const ToYc &k, YC_PIXEL *out) {
  for (int32_t x = from; x < to; x++)
    out[x] = {scaled(y[x], k.top, k.luma_a, k.luma_b), scaled(u[x >> 1], k.top, k.chroma_a, k.chroma_b),
              scaled(v[x >> 1], k.top, k.chroma_a, k.chroma_b)};
}

void from_yc_pairs16_tail(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t from, int32_t to, const FromYc &k,
                          uint16_t *y0, uint16_t *y1, uint16_t *u, uint16_t *v) {
  const int shift = row1 ? 2 : 1;
  for (int32_t x = from; x < to; x += 2) {
    y0[x] = sample_of(row0[x].y, k.luma_low, k.luma_span, k.top);
    y0[x + 1] = sample_of(row0[x + 1].y, k.luma_low, k.luma_span, k.top);
    int32_t b = row0[x].cb + row0[x + 1].cb, c = row0[x].cr + row0[x + 1].cr;
    if (row1) {
      y1[x] = sample_of(row1[x].y, k.luma_low, k.luma_span, k.top);
      y1[x + 1] = sample_of(row1[x + 1].y, k.luma_low, k.luma_span, k.top);
      b += row1[x].cb + row1[x + 1].cb, c += row1[x].cr + row1[x + 1].cr;
    }
    u[x >> 1] = sample_of(block_mean(b, shift), k.chroma_mid, k.chroma_span, k.top);
    v[x >> 1] = sample_of(block_mean(c, shift), k.chroma_mid, k.chroma_span, k.top);
  }
}

}  // namespace

// Sixteen words in order, clamped to the depth.
AVX2_TARGET inline __m256i luma_words2(__m256i y, __m256i ones, __m256i span_round, __m256i low, __m256i zero, __m256i top) {
  const __m256i lo = _mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, ones), span_round), 12), low);
  const __m256i hi = _mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, ones), span_round), 12), low);
  return _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(lo, hi), zero), top);
}

// The blocks' means to samples: four words at the start of each lane.
AVX2_TARGET inline __m256i chroma_words2(__m256i sum, int shift, __m256i span, __m256i mid, __m256i zero, __m256i top) {
  const __m256i half = _mm256_set1_epi32((1 << shift) >> 1);
  const __m256i m = _mm256_sign_epi32(_mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(sum), half), shift), sum);
  const __m256i s = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(m, span), _mm256_set1_epi32(2048)), 12), mid);
  return _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(s, s), zero), top);
}

AVX2_TARGET void to_yc_pairs16_avx2(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t count,
                                    const ToYc &k, YC_PIXEL *out) {
  const __m256i ya = _mm256_set1_epi32(k.luma_a), yb = _mm256_set1_epi32(k.luma_b);
  const __m256i ca = _mm256_set1_epi32(k.chroma_a), cb = _mm256_set1_epi32(k.chroma_b);
  const __m256i top = _mm256_set1_epi16(int16_t(k.top));
  const Interleave2 m = interleave2();
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m256i yv = _mm256_min_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x)), top);
    const __m256i luma = scale_words(_mm256_castsi256_si128(yv), _mm256_extracti128_si256(yv, 1), ya, yb);
    const __m128i u8 = _mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x / 2)), _mm256_castsi256_si128(top));
    const __m128i v8 = _mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x / 2)), _mm256_castsi256_si128(top));
    store_yc2(luma, scale_words(_mm_unpacklo_epi16(u8, v8), _mm_unpackhi_epi16(u8, v8), ca, cb), m, out + x);
  }
  to_yc_pairs16_tail(y, u, v, x, count & ~7, k, out);
}

AVX2_TARGET void from_yc_pairs16_avx2(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k,
                                      uint16_t *y0, uint16_t *y1, uint16_t *u, uint16_t *v) {
  const __m256i luma_span = _mm256_set1_epi32(int32_t(uint32_t(2048) << 16 | uint16_t(k.luma_span)));
  const __m256i luma_low = _mm256_set1_epi32(k.luma_low);
  const __m256i chroma_span = _mm256_set1_epi32(k.chroma_span), chroma_mid = _mm256_set1_epi32(k.chroma_mid);
  const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(int16_t(k.top));
  const int shift = row1 ? 2 : 1;
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const Pixels16 a = load_pixels2(row0 + x);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(y0 + x), luma_words2(a.y, ones, luma_span, luma_low, zero, top));
    __m256i cb = _mm256_madd_epi16(a.cb, ones), cr = _mm256_madd_epi16(a.cr, ones);
    if (row1) {
      const Pixels16 b = load_pixels2(row1 + x);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y1 + x), luma_words2(b.y, ones, luma_span, luma_low, zero, top));
      cb = _mm256_add_epi32(cb, _mm256_madd_epi16(b.cb, ones));
      cr = _mm256_add_epi32(cr, _mm256_madd_epi16(b.cr, ones));
    }
    store_lanes(reinterpret_cast<uint8_t *>(u + x / 2), reinterpret_cast<uint8_t *>(u + x / 2 + 4),
                chroma_words2(cb, shift, chroma_span, chroma_mid, zero, top), 8);
    store_lanes(reinterpret_cast<uint8_t *>(v + x / 2), reinterpret_cast<uint8_t *>(v + x / 2 + 4),
                chroma_words2(cr, shift, chroma_span, chroma_mid, zero, top), 8);
  }
  from_yc_pairs16_tail(row0, row1, x, count & ~7, k, y0, y1, u, v);
}

// Thirty-two pixels a step, 96 words in three registers. Samples are
// scaled in 32-bit lanes, sixteen to a register, and two such registers
// packed to words lane by lane; one permute of two registers (luma and
// chroma, or two thirds of the YC words) puts every word where it goes.
#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
// GCC 12's AVX-512 headers leave the unused source of their masked builtins
// undefined and then warn of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Where _mm512_packs_epi32(a, b) puts element e of a (e < 16) or of b (e - 16).
constexpr int packed_at(int e) { return 8 * ((e & 15) >> 2) + 4 * (e >> 4) + (e & 3); }

using Index = std::array<uint16_t, 32>;

// Register r of the YC words from luma (packed from pixels 0-15 and 16-31)
// and chroma (packed from the sixteen U samples and the sixteen V): word k
// is pixel k / 3's y, cb or cr; 32 and up picks from the second register.
constexpr Index yc_index(int r) {
  Index m{};
  for (int i = 0; i < 32; i++) {
    const int k = 32 * r + i, p = k / 3, c = k % 3;
    m[size_t(i)] = uint16_t(c == 0 ? packed_at(p) : 32 + packed_at((c == 1 ? 0 : 16) + p / 2));
  }
  return m;
}
constexpr std::array<Index, 3> yc_indices = {yc_index(0), yc_index(1), yc_index(2)};

// Word 3i + c of three registers for pixel i: first from the first two (an
// index of 32 and up picks from the second), then for the words in the
// third, from there.
constexpr Index first_two(int c) {
  Index m{};
  for (int i = 0; i < 32; i++) m[size_t(i)] = uint16_t(3 * i + c < 64 ? 3 * i + c : 0);
  return m;
}
constexpr Index in_third(int c) {
  Index m{};
  for (int i = 0; i < 32; i++) m[size_t(i)] = uint16_t(3 * i + c >= 64 ? 3 * i + c - 64 : 0);
  return m;
}
constexpr uint32_t third_lanes(int c) {
  uint32_t m = 0;
  for (int i = 0; i < 32; i++)
    if (3 * i + c >= 64) m |= 1u << i;
  return m;
}
constexpr std::array<Index, 3> from_first_two = {first_two(0), first_two(1), first_two(2)};
constexpr std::array<Index, 3> from_third = {in_third(0), in_third(1), in_third(2)};

AVX512_TARGET inline __m512i load_index(const Index &m) { return _mm512_loadu_si512(m.data()); }

// The first n of 32 lanes (16, of 16).
inline __mmask32 first32(int n) { return n >= 32 ? ~__mmask32{0} : n <= 0 ? 0 : __mmask32((1u << n) - 1); }
inline __mmask16 first16(int n) { return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? 0 : __mmask16((1u << n) - 1); }

AVX512_TARGET inline __m512i scale_in3(__m512i v, __m512i a, __m512i b) {
  return _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(v, a), b), 16);
}

struct Scales {
  __m512i ya, yb, ca, cb;
};

// Pixels [x, x + m) of one row: luma and chroma as 32-bit lanes, to YC words.
AVX512_TARGET inline void put_yc(__m512i y_lo, __m512i y_hi, __m512i u16, __m512i v16, const Scales &s, int m,
                                 YC_PIXEL *out) {
  const __m512i luma = _mm512_packs_epi32(scale_in3(y_lo, s.ya, s.yb), scale_in3(y_hi, s.ya, s.yb));
  const __m512i chroma = _mm512_packs_epi32(scale_in3(u16, s.ca, s.cb), scale_in3(v16, s.ca, s.cb));
  auto *o = reinterpret_cast<int16_t *>(out);
  for (int r = 0; r < 3; r++)
    _mm512_mask_storeu_epi16(o + 32 * r, first32(3 * m - 32 * r),
                             _mm512_permutex2var_epi16(luma, load_index(yc_indices[size_t(r)]), chroma));
}

AVX512_TARGET inline Scales scales_of(const ToYc &k) {
  return {_mm512_set1_epi32(k.luma_a), _mm512_set1_epi32(k.luma_b), _mm512_set1_epi32(k.chroma_a),
          _mm512_set1_epi32(k.chroma_b)};
}

// One component (0 y, 1 cb, 2 cr) of 32 pixels from their 96 words.
AVX512_TARGET inline __m512i component(__m512i r0, __m512i r1, __m512i r2, int c) {
  const __m512i t = _mm512_permutex2var_epi16(r0, load_index(from_first_two[size_t(c)]), r1);
  return _mm512_mask_permutexvar_epi16(t, third_lanes(c), load_index(from_third[size_t(c)]), r2);
}

struct Pixels32 {
  __m512i y, cb, cr;
};

AVX512_TARGET inline Pixels32 load_pixels3(const YC_PIXEL *p, int m) {
  const auto *w = reinterpret_cast<const int16_t *>(p);
  const __m512i r0 = _mm512_maskz_loadu_epi16(first32(3 * m), w), r1 = _mm512_maskz_loadu_epi16(first32(3 * m - 32), w + 32),
                r2 = _mm512_maskz_loadu_epi16(first32(3 * m - 64), w + 64);
  return {component(r0, r1, r2, 0), component(r0, r1, r2, 1), component(r0, r1, r2, 2)};
}

struct Back {
  __m512i luma_low, luma_span, chroma_mid, chroma_span, top, round;
};

AVX512_TARGET inline Back back_of(const FromYc &k) {
  return {_mm512_set1_epi32(k.luma_low), _mm512_set1_epi32(k.luma_span), _mm512_set1_epi32(k.chroma_mid),
          _mm512_set1_epi32(k.chroma_span), _mm512_set1_epi32(k.top), _mm512_set1_epi32(2048)};
}

// low + ((v * span + 2048) >> 12), clamped to 0..top, for sixteen 32-bit lanes.
AVX512_TARGET inline __m512i to_sample(__m512i v, __m512i low, __m512i span, const Back &k) {
  const __m512i s = _mm512_add_epi32(_mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(v, span), k.round), 12), low);
  return _mm512_min_epi32(_mm512_max_epi32(s, _mm512_setzero_si512()), k.top);
}

// The sixteen blocks' means of their sums of n = 1 << shift, rounded half away from zero.
AVX512_TARGET inline __m512i means(__m512i sum, int shift) {
  const __m512i m = _mm512_srli_epi32(_mm512_add_epi32(_mm512_abs_epi32(sum), _mm512_set1_epi32((1 << shift) >> 1)), shift);
  return _mm512_mask_sub_epi32(m, _mm512_cmplt_epi32_mask(sum, _mm512_setzero_si512()), _mm512_setzero_si512(), m);
}

// n (up to 16) of sixteen 32-bit lanes to samples at `to`.
AVX512_TARGET inline void store_samples(uint8_t *to, int n, __m512i lanes) {
  if (n > 0) _mm_mask_storeu_epi8(to, first16(n), _mm512_cvtepi32_epi8(lanes));
}
AVX512_TARGET inline void store_samples(uint16_t *to, int n, __m512i lanes) {
  if (n > 0) _mm256_mask_storeu_epi16(to, first16(n), _mm512_cvtepi32_epi16(lanes));
}

// m of 32 pixels' luma to samples at `to`.
template <typename T>
AVX512_TARGET inline void store_luma(T *to, int m, __m512i y, const Back &k) {
  store_samples(to, std::min(m, 16), to_sample(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(y)), k.luma_low, k.luma_span, k));
  store_samples(to + 16, m - 16, to_sample(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(y, 1)), k.luma_low, k.luma_span, k));
}

// Pixels [0, count & ~7) of one or two rows back to samples of type T.
template <typename T>
AVX512_TARGET inline void from_yc_avx512(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &f,
                                         T *y0, T *y1, T *u, T *v) {
  const Back k = back_of(f);
  const __m512i ones = _mm512_set1_epi16(1);
  const int shift = row1 ? 2 : 1;
  const int32_t n = count & ~7;
  for (int32_t x = 0; x < n; x += 32) {
    const int m = std::min(32, n - x);
    const Pixels32 a = load_pixels3(row0 + x, m);
    store_luma(y0 + x, m, a.y, k);
    __m512i cb = _mm512_madd_epi16(a.cb, ones), cr = _mm512_madd_epi16(a.cr, ones);  // sums of pairs
    if (row1) {
      const Pixels32 b = load_pixels3(row1 + x, m);
      store_luma(y1 + x, m, b.y, k);
      cb = _mm512_add_epi32(cb, _mm512_madd_epi16(b.cb, ones));
      cr = _mm512_add_epi32(cr, _mm512_madd_epi16(b.cr, ones));
    }
    store_samples(u + x / 2, m / 2, to_sample(means(cb, shift), k.chroma_mid, k.chroma_span, k));
    store_samples(v + x / 2, m / 2, to_sample(means(cr, shift), k.chroma_mid, k.chroma_span, k));
  }
}

}  // namespace

AVX512_TARGET void to_yc_pairs_avx512(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t count,
                                      const ToYc &k, YC_PIXEL *out) {
  const Scales s = scales_of(k);
  const int32_t n = count & ~7;
  for (int32_t x = 0; x < n; x += 32) {
    const int m = std::min(32, n - x);
    const __m256i yb = _mm256_maskz_loadu_epi8(first32(m), y + x);
    const __m128i ub = _mm_maskz_loadu_epi8(first16(m / 2), u + x / 2), vb = _mm_maskz_loadu_epi8(first16(m / 2), v + x / 2);
    put_yc(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(yb)), _mm512_cvtepu8_epi32(_mm256_extracti128_si256(yb, 1)),
           _mm512_cvtepu8_epi32(ub), _mm512_cvtepu8_epi32(vb), s, m, out + x);
  }
}

AVX512_TARGET void to_yc_pairs16_avx512(const uint16_t *y, const uint16_t *u, const uint16_t *v, int32_t count,
                                        const ToYc &k, YC_PIXEL *out) {
  const Scales s = scales_of(k);
  const __m512i top = _mm512_set1_epi16(int16_t(k.top));
  const int32_t n = count & ~7;
  for (int32_t x = 0; x < n; x += 32) {
    const int m = std::min(32, n - x);
    const __m512i yw = _mm512_min_epu16(_mm512_maskz_loadu_epi16(first32(m), y + x), top);
    const __m256i uw = _mm256_min_epu16(_mm256_maskz_loadu_epi16(first16(m / 2), u + x / 2), _mm512_castsi512_si256(top));
    const __m256i vw = _mm256_min_epu16(_mm256_maskz_loadu_epi16(first16(m / 2), v + x / 2), _mm512_castsi512_si256(top));
    put_yc(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(yw)), _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(yw, 1)),
           _mm512_cvtepu16_epi32(uw), _mm512_cvtepu16_epi32(vw), s, m, out + x);
  }
}

AVX512_TARGET void from_yc_pairs_avx512(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k,
                                        uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v) {
  from_yc_avx512(row0, row1, count, k, y0, y1, u, v);
}

AVX512_TARGET void from_yc_pairs16_avx512(const YC_PIXEL *row0, const YC_PIXEL *row1, int32_t count, const FromYc &k,
                                          uint16_t *y0, uint16_t *y1, uint16_t *u, uint16_t *v) {
  from_yc_avx512(row0, row1, count, k, y0, y1, u, v);
}
#pragma GCC diagnostic pop

#endif

namespace {

bool always() { return true; }

const ConvertKernel kernels[] = {
#ifdef MORVANE_SSE41
    {"avx512", "AVX-512F, AVX-512BW, AVX-512VL",
     [] {
       return bool(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl"));
     },
     to_yc_pairs_avx512, from_yc_pairs_avx512, to_yc_pairs16_avx512, from_yc_pairs16_avx512},
    {"avx2", "AVX2", [] { return bool(__builtin_cpu_supports("avx2")); }, to_yc_pairs_avx2, from_yc_pairs_avx2,
     to_yc_pairs16_avx2, from_yc_pairs16_avx2},
    {"sse41", "SSE4.1", [] { return bool(__builtin_cpu_supports("sse4.1")); }, to_yc_pairs_sse41, from_yc_pairs_sse41},
#endif
    {"plain", "none (C)", always, nullptr, nullptr},
};

}  // namespace

std::span<const ConvertKernel> convert_kernels() { return kernels; }

const ConvertKernel &plain_convert_kernel() { return kernels[std::size(kernels) - 1]; }

}  // namespace morvane
