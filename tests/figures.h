// Figures a test reports for the summary at the end of the test run: one
// line "name value" appended to $MORVANE_FIGURES, when that is set.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvane::test {

inline void report_figure(const std::string &name, const std::string &value) {
  if (const char *file = std::getenv("MORVANE_FIGURES")) std::ofstream(file, std::ios::app) << name << " " << value << "\n";
}
inline void report_figure(const std::string &name, long long value) { report_figure(name, std::to_string(value)); }

// Figures that differ between the native and the Windows build carry its name.
#if defined(_WIN32)
inline const char *const FIGURE_PLATFORM = "wine";
#else
inline const char *const FIGURE_PLATFORM = "native";
#endif

}  // namespace morvane::test
