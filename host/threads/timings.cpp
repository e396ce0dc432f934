/*
 * Formats the stage times added up so far and the wall-clock time since construction as one line
 * of text.
 */
#include "host/threads/timings.h"

#include <cstdio>

namespace morvane {

std::string Timings::report() const {
  // Indexed by Stage, so the order must follow the enum.
  static const char *names[stages] = {"read", "decode", "to YC", "tint", "from YC", "encode", "write"};
  std::string text;
  char part[64];
  for (int s = 0; s < stages; s++) {
    std::snprintf(part, sizeof part, "%s%s %.1f ms", s ? ", " : "", names[s], nanoseconds_[s].load() / 1e6);
    text += part;
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  std::snprintf(part, sizeof part, "; %.1f ms in all", wall);
  return text + part;
}

}  // namespace morvane
