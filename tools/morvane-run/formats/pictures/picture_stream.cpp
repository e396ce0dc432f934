#include "formats/pictures/picture_stream.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "formats/pictures/picture.h"

namespace morvane {
namespace {

uint32_t be32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
uint16_t be16(const std::string &b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

// The stream's bytes as far as they have been read, read on in blocks as
// the walk needs them: a length that lies costs only what really follows.
class Stream {
 public:
  explicit Stream(InputFile &in) : in_(in) {}
  // At least `end` bytes at hand; false where the stream ends before.
  bool have(uint64_t end) {
    while (bytes_.size() < end) {
      if (end > most_) throw std::runtime_error(past_);
      const size_t at = bytes_.size(), n = size_t(std::min<uint64_t>(end - at, uint64_t{1} << 20));
      bytes_.resize(at + n);
      const size_t got = in_.read(bytes_.data() + at, n);
      bytes_.resize(at + got);
      if (got < n) return false;
    }
    return true;
  }
  // No more than a picture of this size may hold.
  void limit(uint64_t width, uint64_t height) {
    most_ = most_bytes(width, height);
    past_ = "the data goes on past the " + std::to_string(most_ >> 20) + " MB a " + std::to_string(width) + "x" +
            std::to_string(height) + " picture can take: the file is damaged";
  }
  void cap(uint64_t most, std::string past) {
    most_ = most;
    past_ = std::move(past);
  }
  const std::string &bytes() const { return bytes_; }
  std::string take(size_t end) {
    bytes_.resize(std::min(end, bytes_.size()));
    return std::move(bytes_);
  }

 private:
  InputFile &in_;
  std::string bytes_;
  uint64_t most_ = most_bytes(0, 0);  // until the header says the size
  std::string past_ = "more than 256 MB before the picture's size is given: the file is damaged";
};

}  // namespace

uint64_t most_bytes(uint64_t width, uint64_t height) { return 16 * width * height + (uint64_t{256} << 20); }

std::string read_whole_stream(InputFile &in, int64_t max_pixels) {
  Stream s(in);
  const uint64_t most = max_pixels > 0 ? most_bytes(uint64_t(max_pixels), 1) : UINT64_MAX;
  s.cap(most, "the stream goes on past the " + std::to_string(most >> 20) + " MB the largest picture allowed (" +
                  std::to_string(max_pixels / 1000000) +
                  " megapixels) can take: the file is damaged, or --max-megapixels is too low for it");
  for (uint64_t end = 1 << 20; s.have(end); end += 1 << 20) {
  }
  return s.take(SIZE_MAX);
}

std::string read_png_stream(InputFile &in, int64_t max_pixels) {
  Stream s(in);
  // chunks after the signature: length, type, data, CRC
  for (uint64_t at = 8; s.have(at + 8);) {
    const uint32_t length = be32(s.bytes(), at);
    const std::string type = s.bytes().substr(at + 4, 4);
    const uint64_t end = at + 12 + length;
    if (type == "IHDR" && length >= 8 && s.have(at + 16)) {
      const uint32_t width = be32(s.bytes(), at + 8), height = be32(s.bytes(), at + 12);
      check_claimed_size(width, height, max_pixels);
      s.limit(width, height);
    }
    if (!s.have(end) || type == "IEND") return s.take(end);
    at = end;
  }
  return s.take(SIZE_MAX);
}

std::string read_jpeg_stream(InputFile &in, int64_t max_pixels) {
  Stream s(in);
  uint64_t at = 2;  // after SOI
  while (s.have(at + 2)) {
    if (uint8_t(s.bytes()[at]) != 0xFF) {
      at++;  // not a marker: the reader says so
      continue;
    }
    const uint8_t marker = uint8_t(s.bytes()[at + 1]);
    if (marker == 0xFF) {  // fill
      at++;
      continue;
    }
    if (marker == 0xD9) return s.take(at + 2);  // EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (!s.have(at + 4)) break;
    const uint64_t end = at + 2 + be16(s.bytes(), at + 2);
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && s.have(at + 9)) {
      const uint16_t height = be16(s.bytes(), at + 5), width = be16(s.bytes(), at + 7);
      check_claimed_size(width, height, max_pixels);
      s.limit(width, height);
    }
    if (!s.have(end)) break;
    at = end;
    if (marker != 0xDA) continue;
    // a scan's coded data, up to the next marker: FF 00 is a coded FF, FF D0 to D7 a restart
    for (;; at++) {
      if (!s.have(at + 2)) return s.take(SIZE_MAX);
      if (uint8_t(s.bytes()[at]) != 0xFF) continue;
      const uint8_t next = uint8_t(s.bytes()[at + 1]);
      if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
    }
  }
  return s.take(SIZE_MAX);
}

}  // namespace morvane
