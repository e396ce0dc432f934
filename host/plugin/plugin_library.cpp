#include "host/plugin/plugin_library.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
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
// The loader maps a library's segments where its program headers place them
// in the file and reads them as it links: the pages of a file cut short (a
// copy that stopped) past its end fault (SIGBUS) in the loader, killing
// whichever host loads it. Such a file is refused before it is loaded; any
// other fault is left to the loader to name.
void check_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  ElfW(Ehdr) header{};
  if (!in.read(reinterpret_cast<char *>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)))
    return;
  in.seekg(0, std::ios::end);
  const uint64_t size = uint64_t(in.tellg());
  uint64_t takes = header.e_phoff + uint64_t{header.e_phnum} * header.e_phentsize;
  in.seekg(std::streamoff(header.e_phoff));
  for (int i = 0; i < header.e_phnum; i++) {
    ElfW(Phdr) segment{};
    if (!in.read(reinterpret_cast<char *>(&segment), sizeof segment)) break;
    if (segment.p_type == PT_LOAD) takes = std::max<uint64_t>(takes, segment.p_offset + segment.p_filesz);
  }
  if (takes > size)
    throw std::runtime_error("cannot load plug-in: " + path + ": cut short (" + std::to_string(size) +
                             " bytes of the " + std::to_string(takes) + " its segments take)");
}

void *open_library(const std::string &path) {
  check_whole(path);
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
