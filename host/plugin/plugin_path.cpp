#include "host/plugin/plugin_path.h"

#include <cstdlib>
#include <system_error>

#include "host/plugin/plugin_library.h"
#include "host/plugin/labels.h"

#ifndef MORVANE_PLUGIN_RELATIVE_DIR
#error "MORVANE_PLUGIN_RELATIVE_DIR: the installed plug-in folder relative to the program's folder"
#endif

namespace fs = std::filesystem;

namespace morvane {
namespace {

const char plugin_name[] = "morvane.so";

// dlopen searches the library path for a bare name: a name the user typed is a file.
fs::path as_file(const std::string &name) {
  return name.find('/') == std::string::npos ? fs::path(".") / name : fs::path(name);
}

std::string where_from(const PluginSearch &search) {
  if (!search.chosen.empty()) return " (--plugin)";
  if (!search.from_environment.empty()) return " (MORVANE_PLUGIN)";
  return "";
}

}  // namespace

PluginSearch plugin_search(const std::string &chosen) {
  PluginSearch search;
  search.chosen = chosen;
  if (const char *env = std::getenv("MORVANE_PLUGIN")) search.from_environment = env;
  std::error_code ec;
  search.program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) search.program.clear();
  return search;
}

std::vector<fs::path> plugin_places(const PluginSearch &search) {
  if (!search.chosen.empty()) return {as_file(search.chosen)};
  if (!search.from_environment.empty()) return {as_file(search.from_environment)};
  if (search.program.empty()) return {};
  const fs::path folder = search.program.parent_path();
  return {(folder / MORVANE_PLUGIN_RELATIVE_DIR / plugin_name).lexically_normal(), folder / plugin_name};
}

std::string find_plugin(const PluginSearch &search) {
  const std::vector<fs::path> places = plugin_places(search);
  for (const fs::path &place : places) {
    std::error_code ec;
    if (fs::is_regular_file(place, ec)) return place.string();
  }
  std::string message;
  if (places.empty()) {
    message = "this program's own folder is unknown (no /proc/self/exe)";
  } else {
    message = "looked for:";
    for (const fs::path &place : places) message += "\n  " + place.string() + where_from(search);
  }
  throw PluginNotFound(message + "\ngive its path with --plugin PATH or MORVANE_PLUGIN=PATH");
}

std::string plugin_information(const std::string &path) {
  const PluginLibrary library(path);
  return from_shift_jis(library.filter_table()->information);
}

}  // namespace morvane
