#include "formats/pictures/av1_lossless.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstdint>

namespace morvane {
namespace {

// Bits from the most significant, as AV1 writes its headers; past the end reads as a failure.
class Bits {
 public:
  Bits(const unsigned char *data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  uint32_t f(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (at_ >= size_ * 8) {
        ok_ = false;
        return 0;
      }
      v = v << 1 | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1);
      at_++;
    }
    return v;
  }
  // ns(n): a number below n in as few bits as it takes.
  uint32_t ns(uint32_t n) {
    int w = 0;
    for (uint32_t x = n; x > 1; x >>= 1) w++;
    w++;
    const uint32_t m = (1u << w) - n, v = f(w - 1);
    return v < m ? v : (v << 1) - m + f(1);
  }
  // A delta_q: coded or 0; its value matters only as not 0.
  bool delta_q() {
    if (!f(1)) return false;
    f(7);
    return true;
  }

 private:
  const unsigned char *data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

int tile_log2(uint32_t block, uint32_t target) {
  int k = 0;
  while ((block << k) < target) k++;
  return k;
}

// A leb128 number at `at`, moving past it.
bool leb128(const std::string &b, size_t &at, uint64_t &value) {
  value = 0;
  for (int i = 0; i < 8; i++) {
    if (at >= b.size()) return false;
    const unsigned char c = static_cast<unsigned char>(b[at++]);
    value |= uint64_t(c & 0x7F) << (7 * i);
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::optional<bool> av1_lossless(const std::string &obus) {
  Dav1dSequenceHeader seq;
  if (dav1d_parse_sequence_header(&seq, reinterpret_cast<const uint8_t *>(obus.data()), obus.size()) != 0)
    return std::nullopt;
  if (!seq.reduced_still_picture_header) return std::nullopt;
  // The first frame or frame header OBU.
  for (size_t at = 0; at < obus.size();) {
    const unsigned char head = static_cast<unsigned char>(obus[at++]);
    const int type = head >> 3 & 15;
    if (head & 4) at++;  // its extension
    uint64_t size = obus.size() - at;
    if ((head & 2) && !leb128(obus, at, size)) return std::nullopt;
    if (size > obus.size() - at) return std::nullopt;
    if (type != 3 && type != 6) {  // OBU_FRAME_HEADER, OBU_FRAME
      at += size;
      continue;
    }
    Bits b(reinterpret_cast<const unsigned char *>(obus.data()) + at, size_t(size));
    // A reduced still picture's frame is a shown key frame, its size the sequence's.
    b.f(1);  // disable_cdf_update
    const bool screen_content = seq.screen_content_tools == DAV1D_ADAPTIVE ? b.f(1) : seq.screen_content_tools == DAV1D_ON;
    if (screen_content && seq.force_integer_mv == DAV1D_ADAPTIVE) b.f(1);  // force_integer_mv
    if (seq.super_res && b.f(1)) return std::nullopt;  // use_superres: a width of its own
    if (b.f(1)) b.f(32);                              // render_and_frame_size_different: the render size
    if (screen_content) b.f(1);                       // allow_intrabc
    // tile_info
    const uint32_t mi_cols = 2 * ((uint32_t(seq.max_width) + 7) >> 3), mi_rows = 2 * ((uint32_t(seq.max_height) + 7) >> 3);
    const int sb_shift = seq.sb128 ? 5 : 4, sb_size = sb_shift + 2;
    const uint32_t sb_cols = seq.sb128 ? (mi_cols + 31) >> 5 : (mi_cols + 15) >> 4;
    const uint32_t sb_rows = seq.sb128 ? (mi_rows + 31) >> 5 : (mi_rows + 15) >> 4;
    const uint32_t max_width_sb = 4096 >> sb_size, max_area_sb = (4096 * 2304) >> (2 * sb_size);
    const int min_log2_cols = tile_log2(max_width_sb, sb_cols);
    const int max_log2_cols = tile_log2(1, std::min<uint32_t>(sb_cols, 64)), max_log2_rows = tile_log2(1, std::min<uint32_t>(sb_rows, 64));
    const int min_log2_tiles = std::max(min_log2_cols, tile_log2(max_area_sb, sb_rows * sb_cols));
    int cols_log2 = 0, rows_log2 = 0;
    if (b.f(1)) {  // uniform_tile_spacing_flag
      cols_log2 = min_log2_cols;
      while (cols_log2 < max_log2_cols && b.f(1)) cols_log2++;
      rows_log2 = std::max(min_log2_tiles - cols_log2, 0);
      while (rows_log2 < max_log2_rows && b.f(1)) rows_log2++;
    } else {
      uint32_t widest = 0, tiles = 0;
      for (uint32_t start = 0; start < sb_cols && b.ok(); tiles++) {
        const uint32_t width = b.ns(std::min(sb_cols - start, max_width_sb)) + 1;
        widest = std::max(widest, width);
        start += width;
      }
      cols_log2 = tile_log2(1, tiles);
      const uint32_t area = min_log2_tiles > 0 ? (sb_rows * sb_cols) >> (min_log2_tiles + 1) : sb_rows * sb_cols;
      const uint32_t max_height_sb = std::max<uint32_t>(area / std::max<uint32_t>(widest, 1), 1);
      tiles = 0;
      for (uint32_t start = 0; start < sb_rows && b.ok(); tiles++) start += b.ns(std::min(sb_rows - start, max_height_sb)) + 1;
      rows_log2 = tile_log2(1, tiles);
    }
    if (cols_log2 > 0 || rows_log2 > 0) b.f(cols_log2 + rows_log2 + 2);  // context_update_tile_id, tile_size_bytes_minus_1
    // quantization_params
    const uint32_t base_q_idx = b.f(8);
    bool offsets = b.delta_q();  // DeltaQYDc
    if (seq.layout != DAV1D_PIXEL_LAYOUT_I400) {
      const bool diff_uv = seq.separate_uv_delta_q && b.f(1);
      offsets |= b.delta_q() | b.delta_q();  // U's DC and AC
      if (diff_uv) offsets |= b.delta_q() | b.delta_q();
    }
    if (b.f(1)) b.f(seq.separate_uv_delta_q ? 12 : 8);  // using_qmatrix: its levels
    const bool segments = b.f(1);                      // segmentation_enabled: a segment may have a quantiser of its own
    if (!b.ok()) return std::nullopt;
    return base_q_idx == 0 && !offsets && !segments;
  }
  return std::nullopt;
}

}  // namespace morvane
