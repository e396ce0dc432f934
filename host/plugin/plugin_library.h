// The plug-in loaded through the platform's dynamic loader, as the host loads it.
#pragma once

#include <string>

#include "host.h"

namespace morvane {

class PluginLibrary {
 public:
  // Throws std::runtime_error naming the path and the loader's reason.
  explicit PluginLibrary(const std::string &path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary &) = delete;
  PluginLibrary &operator=(const PluginLibrary &) = delete;

  // The exported entry, or null when the library lacks it.
  void *symbol(const char *name) const;
  // Calls GetFilterTable; throws when the export is missing.
  FILTER *filter_table() const;

 private:
  std::string path_;
  void *handle_;
};

typedef FILTER *(HOST_CALL GET_FILTER_TABLE)(void);

}  // namespace morvane
