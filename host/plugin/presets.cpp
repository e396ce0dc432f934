/*
 * Looks presets up by exact name in the fixed table and joins their names for messages.
 */
#include "host/plugin/presets.h"

namespace morvane {

const Preset *find_preset(const std::string &name) {
  for (const auto &p : presets)
    if (name == p.name) return &p;
  return nullptr;
}

std::optional<const Preset *> preset_parameter(const std::string &value) {
  // This nullptr fills the optional, so a caller must check for nullopt before it looks at the
  // pointer.
  if (value.empty() || value == custom_preset) return nullptr;
  if (const Preset *p = find_preset(value)) return p;
  return std::nullopt;
}

std::string preset_names() {
  std::string names;
  for (const auto &p : presets) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

}  // namespace morvane
