/*
 * Converts CP932 text to UTF-8 through iconv, with a descriptor opened for each call.
 */
#include "host/plugin/labels.h"

#include <iconv.h>

namespace morvane {

std::string from_shift_jis(const char *text) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  // Three bytes out per byte in covers half-width katakana, one byte here and three in UTF-8.
  std::string in(text), out(in.size() * 3 + 1, '\0');
  char *src = in.data(), *dst = out.data();
  size_t in_left = in.size(), out_left = out.size();
  const size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace morvane
