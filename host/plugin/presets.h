// The plug-in's preset check boxes by the names the command line and the
// preview give them.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {

struct Preset {
  const char *name;  // on the command line
  const char *english;
  int32_t check_box;
};

inline constexpr Preset presets[] = {
    {"sepia", "sepia", 1},       {"bw", "black and white", 2}, {"vermilion", "vermilion", 3},
    {"crimson", "crimson", 4},   {"golden", "golden", 5},      {"lapis", "lapis blue", 6},
};

// Null for a name no preset has.
const Preset *find_preset(const std::string &name);

}  // namespace morvane
