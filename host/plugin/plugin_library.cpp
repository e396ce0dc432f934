#include "host/plugin/plugin_library.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace morvane {
namespace {

#if defined(_WIN32)
void *open_library(const std::string &path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module)
    throw std::runtime_error(path + ": cannot load (error " + std::to_string(GetLastError()) + ")");
  return reinterpret_cast<void *>(module);
}
void close_library(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
void *find_symbol(void *handle, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
#else
void *open_library(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
  return handle;
}
void close_library(void *handle) { dlclose(handle); }
void *find_symbol(void *handle, const char *name) { return dlsym(handle, name); }
#endif

}  // namespace

PluginLibrary::PluginLibrary(const std::string &path) : path_(path), handle_(open_library(path)) {}

PluginLibrary::~PluginLibrary() { close_library(handle_); }

void *PluginLibrary::symbol(const char *name) const { return find_symbol(handle_, name); }

FILTER *PluginLibrary::filter_table() const {
  auto *entry = reinterpret_cast<GET_FILTER_TABLE *>(symbol("GetFilterTable"));
  if (!entry) throw std::runtime_error(path_ + ": no GetFilterTable export");
  return entry();
}

}  // namespace morvane
