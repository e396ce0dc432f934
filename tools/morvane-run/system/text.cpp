/*
 * Makes text fit to show: control bytes escaped, columns counted, mistyped names matched to known
 * ones, file names quoted for a shell. The name functions rest on utf8_length: printable_name
 * walks a name with it and, at the first malformed or control byte, hands the whole name to
 * shell_escaped, which walks it again to quote it. nearest_names finds the candidates and
 * did_you_mean words a list of names as a question.
 */
#include "system/text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cwchar>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morvane {

std::string one_line(const std::string &text) {
  std::string line;
  for (const char c : text) {
    // Unsigned, since a plain char may be signed and bytes from 0x80 up, kept as they are, would
    // then compare below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      line += code;
    }
  }
  return line;
}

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
    // mbrtowc's error values, size_t(-1) and size_t(-2), exceed any length left, so one comparison
    // catches both.
    if (n == 0 || n > utf8.size() - at) {  // a NUL or a byte that is no UTF-8: one column
      width++, at++;
      state = {};
      continue;
    }
    // wcwidth gives -1 for a character that cannot be printed; it counts as no columns.
    width += std::max(0, wcwidth(c));
    at += n;
  }
  // Put back before the free: a locale still in use by a thread must not be freed.
  uselocale(before);
  freelocale(locale);
  return width;
}

namespace {

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Optimal string alignment distance: a swap of two neighbours is one edit.
size_t edits(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // "fiel" against "file": the last two letters are crossed, so d[4][4] becomes d[2][2] + 1 =
      // 1, where substitutions alone would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> nearest_names(const std::string &typed, const std::vector<std::string> &known) {
  const std::string t = lower(typed);
  std::vector<std::string> best;
  size_t best_edits = SIZE_MAX;
  for (const std::string &name : known) {
    const std::string n = lower(name);
    // Below three characters a fragment would sit inside too many names, and an empty one inside
    // every name.
    const bool part = std::min(n.size(), t.size()) >= 3 && (n.find(t) != std::string::npos || t.find(n) != std::string::npos);
    const size_t e = part ? 1 : edits(t, n);
    // A third of the longer name may differ, but at least one edit is allowed: 2 for six letters,
    // 1 for two.
    if (e > std::max<size_t>(1, std::max(t.size(), n.size()) / 3)) continue;
    // A closer name throws out those found so far; equals are kept together, in the order of
    // `known`.
    if (e < best_edits) best.clear(), best_edits = e;
    if (e == best_edits) best.push_back(name);
  }
  return best;
}

std::string did_you_mean(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); i++)
    text += (i == 0 ? ": did you mean " : i + 1 == names.size() ? " or " : ", ") + names[i];
  return names.empty() ? text : text + "?";
}

size_t utf8_length(const std::string &s, size_t at) {
  // Past the end this reads as 0, which is no continuation byte, so a sequence cut short gives 0.
  // At the end itself the result is 1, so callers must bound their loops.
  const auto byte = [&](size_t i) { return at + i < s.size() ? uint8_t(s[at + i]) : 0; };
  const uint8_t c = byte(0);
  if (c < 0x80) return 1;
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0) return 0;
  for (size_t i = 1; i < n; i++)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  const uint8_t second = byte(1);
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
      (c == 0xF4 && second > 0x8F))
    return 0;  // overlong, a surrogate, past U+10FFFF
  return n;
}

namespace {

bool control(uint8_t c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string shell_escaped(const std::string &s, const char *plain) {
  if (!s.empty() && s.find_first_not_of(plain) == std::string::npos) return s;
  std::string out;
  bool open = false;  // inside '...'
  for (size_t at = 0; at < s.size();) {
    const size_t n = utf8_length(s, at);
    if (n == 0 || (n == 1 && control(uint8_t(s[at])))) {
      static const char *const named[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
      const uint8_t c = uint8_t(s[at]);
      char code[8];
      if (c >= 7 && c <= 13)
        std::snprintf(code, sizeof code, "%s", named[c - 7]);
      else
        std::snprintf(code, sizeof code, "\\%03o", c);
      // A quoted run is closed first, as $'...' must stand outside it: a, newline, b comes out as
      // 'a'$'\n''b'.
      out += std::string(open ? "'" : "") + "$'" + code + "'";
      open = false;
      at++;
      continue;
    }
    if (!open) out += '\'', open = true;
    if (s[at] == '\'')
      out += "'\\''";
    else
      out.append(s, at, n);
    at += n;
  }
  if (open) out += '\'';
  // An empty name becomes a pair of quotes, so that the shell still sees an argument.
  return out.empty() ? "''" : out;
}

std::string printable_name(const std::string &name) {
  for (size_t at = 0; at < name.size();) {
    const size_t n = utf8_length(name, at);
    if (n == 0 || (n == 1 && control(uint8_t(name[at])))) return shell_escaped(name);
    at += n;
  }
  return name;
}

void write_stdout(const std::string &text) {
  // Flushed here, so that an error held back by stdio's buffer is thrown from this call.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw std::runtime_error(std::string("<stdout>: write failed: ") + std::strerror(errno));
}

}  // namespace morvane
