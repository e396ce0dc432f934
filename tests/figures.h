// Figures a test reports for the summary at the end of the test run: one
// line "name value" appended to $MORVANE_FIGURES, when that is set. Test
// programs run at once append to the same file, so each line goes in one
// write that the system puts at the end of the file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace morvane::test {

inline void report_figure(const std::string &name, const std::string &value) {
  const char *file = std::getenv("MORVANE_FIGURES");
  if (file == nullptr) return;
  const std::string line = name + " " + value + "\n";
#if defined(_WIN32)
  // The C runtime's append mode seeks to the end and then writes, and two
  // programs can write at the same place; with FILE_APPEND_DATA alone every
  // write lands at the end.
  HANDLE h = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
#else
  std::ofstream(file, std::ios::app) << line << std::flush;
#endif
}
inline void report_figure(const std::string &name, long long value) { report_figure(name, std::to_string(value)); }

// Figures that differ between the native and the Windows build carry its name.
#if defined(_WIN32)
inline const char *const FIGURE_PLATFORM = "wine";
#else
inline const char *const FIGURE_PLATFORM = "native";
#endif

}  // namespace morvane::test
