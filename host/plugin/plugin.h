// The plug-in's library, loaded through the dynamic loader and checked to
// be Morvane-shaped before any host record is made for it.
#pragma once

#include <string>

#include "host.h"
#include "host/plugin/plugin_library.h"

namespace morvane {

class LoadedPlugin {
 public:
  // Throws std::runtime_error when the library cannot be loaded, has no
  // GetFilterTable or a descriptor without 3 track bars and 7 check boxes.
  explicit LoadedPlugin(const std::string &path);
  const FILTER &descriptor() const { return descriptor_; }

 private:
  PluginLibrary library_;
  const FILTER &descriptor_;
};

}  // namespace morvane
