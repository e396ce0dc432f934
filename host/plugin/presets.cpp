#include "host/plugin/presets.h"

namespace morvane {

const Preset *find_preset(const std::string &name) {
  for (const auto &p : presets)
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace morvane
