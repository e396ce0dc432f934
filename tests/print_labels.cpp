// Prints the plug-in's texts as the host reads them, one a line, in their own
// bytes (Shift-JIS): the name, the track-bar labels, the check-box labels.
#include <cstdio>
#include <exception>

#include "host/plugin/plugin_library.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: print_labels PLUGIN\n");
    return 2;
  }
  try {
    morvane::PluginLibrary library(argv[1]);
    const FILTER &f = *library.filter_table();
    std::printf("%s\n", f.name);
    for (int i = 0; i < f.track_count; i++) std::printf("%s\n", f.track_name[i]);
    for (int i = 0; i < f.check_count; i++) std::printf("%s\n", f.check_name[i]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "print_labels: %s\n", e.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
