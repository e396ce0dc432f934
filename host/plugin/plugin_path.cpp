/*
 * Gathers the possible sources of a plug-in path into a PluginSearch, turns that into an ordered
 * list of candidates and returns the first that is a regular file. plugin_search and
 * library_plugin_search fill the structure for a program and for a shared object; plugin_places
 * and find_plugin then treat both alike. An own file that cannot be determined is kept as an empty
 * path instead of an error, so it matters only when no path was given explicitly.
 */
#include "host/plugin/plugin_path.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "host/plugin/labels.h"
#include "host/plugin/plugin_library.h"

#ifndef MORVANE_PLUGIN_RELATIVE_DIR
#error "MORVANE_PLUGIN_RELATIVE_DIR: the installed plug-in folder relative to the program's folder"
#endif

namespace fs = std::filesystem;

namespace morvane {
namespace {

const char plugin_name[] = "morvane.so";

// dlopen searches the library path for a bare name: a name the user typed is a file.
fs::path as_file(const std::string &name) {
  // "my.so" becomes "./my.so", while "lib/my.so" already has a slash and stays as typed.
  return name.find('/') == std::string::npos ? fs::path(".") / name : fs::path(name);
}

std::string where_from(const PluginSearch &search) {
  if (!search.chosen.empty()) return " (--plugin)";
  if (!search.from_environment.empty()) return " (MORVANE_PLUGIN)";
  return "";
}

std::string environment_value() {
  const char *env = std::getenv("MORVANE_PLUGIN");
  // getenv gives null for an unset variable, which std::string must not be built from; unset and
  // empty therefore look the same to the search.
  return env ? env : "";
}

}  // namespace

std::vector<fs::path> program_places() {
  return {fs::path(MORVANE_PLUGIN_RELATIVE_DIR) / plugin_name, plugin_name};
}

PluginSearch plugin_search(const std::string &chosen) {
  PluginSearch search;
  search.chosen = chosen;
  search.from_environment = environment_value();
  std::error_code ec;
  search.own_file = fs::read_symlink("/proc/self/exe", ec);
  if (ec) search.own_file.clear();
  return search;
}

PluginSearch library_plugin_search(const void *address, std::vector<fs::path> from_own_folder) {
  PluginSearch search;
  search.from_environment = environment_value();
  search.from_own_folder = std::move(from_own_folder);
  search.how_to_point = "name it with MORVANE_PLUGIN=PATH";
  search.own_file_from = "dladdr";
  // The name the host loaded it by, which may be relative to the host's
  // folder or a link into another tree: the file itself decides.
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    // canonical resolves a relative name against the current folder and fails if the file is not
    // there, which leaves own_file empty.
    search.own_file = fs::canonical(info.dli_fname, ec);
    if (ec) search.own_file.clear();
  }
  return search;
}

std::vector<fs::path> plugin_places(const PluginSearch &search) {
  if (!search.chosen.empty()) return {as_file(search.chosen)};
  if (!search.from_environment.empty()) return {as_file(search.from_environment)};
  if (search.own_file.empty()) return {};
  const fs::path folder = search.own_file.parent_path();
  std::vector<fs::path> places;
  // With the folder /opt/app/bin, "../lib/morvane.so" becomes /opt/app/lib/morvane.so, worked out
  // on the text alone.
  for (const fs::path &relative : search.from_own_folder) places.push_back((folder / relative).lexically_normal());
  return places;
}

std::string find_plugin(const PluginSearch &search) {
  const std::vector<fs::path> places = plugin_places(search);
  for (const fs::path &place : places) {
    std::error_code ec;
    // With the error_code a place that cannot be examined counts as no file, and the loop goes on
    // to the next.
    if (fs::is_regular_file(place, ec)) return place.string();
  }
  std::string message;
  if (places.empty()) {
    message = "its own folder is unknown (no answer from " + search.own_file_from + ")";
  } else {
    message = "looked for:";
    for (const fs::path &place : places) message += "\n  " + place.string() + where_from(search);
  }
  throw PluginNotFound(message + "\n" + search.how_to_point);
}

std::string plugin_information(const std::string &path) {
  const PluginLibrary library(path);
  // The text is converted before `library` is destroyed on return.
  return from_shift_jis(library.filter_table()->information);
}

}  // namespace morvane
