#include "system/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morvane {

std::string from_shift_jis(const char *text) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string in(text), out(in.size() * 3 + 1, '\0');
  char *src = in.data(), *dst = out.data();
  size_t in_left = in.size(), out_left = out.size();
  const size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - out_left);
  return out;
}

void write_stdout(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw std::runtime_error(std::string("<stdout>: write failed: ") + std::strerror(errno));
}

}  // namespace morvane
