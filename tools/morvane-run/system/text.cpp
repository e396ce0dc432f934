#include "system/text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morvane {

size_t display_width(const std::string &utf8) {
  // wcwidth answers by the locale: UTF-8's, on this thread alone, whatever the program's
  const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!locale) return utf8.size();
  const locale_t before = uselocale(locale);
  size_t width = 0;
  std::mbstate_t state{};
  for (size_t at = 0; at < utf8.size();) {
    wchar_t c;
    const size_t n = std::mbrtowc(&c, utf8.data() + at, utf8.size() - at, &state);
    if (n == 0 || n > utf8.size() - at) {  // a NUL or a byte that is no UTF-8: one column
      width++, at++;
      state = {};
      continue;
    }
    width += std::max(0, wcwidth(c));
    at += n;
  }
  uselocale(before);
  freelocale(locale);
  return width;
}

void write_stdout(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw std::runtime_error(std::string("<stdout>: write failed: ") + std::strerror(errno));
}

}  // namespace morvane
