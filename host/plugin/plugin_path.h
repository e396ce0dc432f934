// Where morvane-run finds the plug-in. A path the user gives (--plugin, else
// MORVANE_PLUGIN) is the only place looked at; without one, the installed
// plug-in folder relative to the program's own file, then the program's own
// folder (the build tree keeps the two side by side).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {

// what() is "no plug-in found; " and `places`.
struct PluginNotFound : std::runtime_error {
  explicit PluginNotFound(const std::string &places)
      : std::runtime_error("no plug-in found; " + places), places(places) {}
  std::string places;  // every place looked at, and how to point elsewhere
};

struct PluginSearch {
  std::string chosen;              // --plugin's value; empty when not given
  std::string from_environment;    // MORVANE_PLUGIN's value; empty when unset
  std::filesystem::path program;   // this program's file; empty when unknown
};

// MORVANE_PLUGIN and /proc/self/exe of this process, with --plugin's value.
PluginSearch plugin_search(const std::string &chosen);

// The places looked at, in order.
std::vector<std::filesystem::path> plugin_places(const PluginSearch &search);

// The first of them that is a file; throws PluginNotFound.
std::string find_plugin(const PluginSearch &search);

// The information text the plug-in gives the host, as UTF-8; throws
// std::runtime_error when the library does not load.
std::string plugin_information(const std::string &path);

}  // namespace morvane
