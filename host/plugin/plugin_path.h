// Where a front end finds the plug-in. A path the user gives (--plugin, else
// MORVANE_PLUGIN) is the only place looked at; without one, places relative
// to the front end's own file: for a program (morvane-run) the installed
// plug-in folder seen from its folder, then its own folder (the build tree
// keeps the two side by side); for a shared object that another program
// loads (an adapter into another host) places of its own, from the file the
// loader mapped it from.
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

// A program's places, from its folder: the installed plug-in folder, then the folder itself.
std::vector<std::filesystem::path> program_places();

struct PluginSearch {
  std::string chosen;                // --plugin's value; empty when not given
  std::string from_environment;      // MORVANE_PLUGIN's value; empty when unset
  std::filesystem::path own_file;    // the front end's own file; empty when unknown
  // Where to look from own_file's folder, in order.
  std::vector<std::filesystem::path> from_own_folder = program_places();
  // The last line of the message: how to point elsewhere.
  std::string how_to_point = "give its path with --plugin PATH or MORVANE_PLUGIN=PATH";
  // What tells the front end its own file, for the message when it did not.
  std::string own_file_from = "/proc/self/exe";
};

// MORVANE_PLUGIN and /proc/self/exe of this process, with --plugin's value.
PluginSearch plugin_search(const std::string &chosen);

// MORVANE_PLUGIN and the file of the shared object that holds `address`
// (dladdr, its links resolved), with `from_own_folder` as its places.
PluginSearch library_plugin_search(const void *address, std::vector<std::filesystem::path> from_own_folder);

// The places looked at, in order.
std::vector<std::filesystem::path> plugin_places(const PluginSearch &search);

// The first of them that is a file; throws PluginNotFound.
std::string find_plugin(const PluginSearch &search);

// The information text the plug-in gives the host, as UTF-8; throws
// std::runtime_error when the library does not load.
std::string plugin_information(const std::string &path);

}  // namespace morvane
