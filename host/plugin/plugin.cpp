/*
 * Loads the library, then checks its descriptor before a caller can use it.
 */
#include "host/plugin/plugin.h"

#include <stdexcept>

namespace morvane {

// library_ is declared first, so it is loaded before descriptor_ binds to its table.
LoadedPlugin::LoadedPlugin(const std::string &path) : library_(path), descriptor_(*library_.filter_table()) {
  const FILTER &d = descriptor_;
  if (d.track_count != 3 || d.check_count != 7 || !d.func_proc || !d.func_update || !d.track_default ||
      !d.check_default)
    throw std::runtime_error(path + ": not a Morvane plug-in (3 track bars, 7 check boxes)");
}

}  // namespace morvane
