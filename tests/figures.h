// Figures a test reports for the summary at the end of the test run: one
// line "name value" appended to $MORVANE_FIGURES, when that is set.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvane::test {

inline void report_figure(const std::string &name, long long value) {
  if (const char *file = std::getenv("MORVANE_FIGURES")) std::ofstream(file, std::ios::app) << name << " " << value << "\n";
}

}  // namespace morvane::test
