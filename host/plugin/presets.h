// The plug-in's preset check boxes by the names the command line, the
// preview and the other hosts' parameters give them.
#pragma once

#include <cstdint>
#include <optional>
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

// A preset parameter of another host (frei0r's string, GEGL's list): a
// preset's name, or `custom_preset` (or nothing) for the colour on R, G, B.
// Null for that colour, nothing for a name that is neither.
inline constexpr const char custom_preset[] = "custom";
std::optional<const Preset *> preset_parameter(const std::string &value);

// "sepia, bw, vermilion, crimson, golden, lapis", for messages.
std::string preset_names();

}  // namespace morvane
