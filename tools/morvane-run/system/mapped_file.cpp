/*
 * Maps a file from its first byte and, as its reader moves forward, gives pages back behind a mark
 * that never moves back.
 */
#include "system/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace morvane {
namespace {

int64_t page_size() {
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(FILE *file, int64_t size) {
  if (!file || size <= 0) return nullptr;
  void *at = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fileno(file), 0);
  if (at == MAP_FAILED) return nullptr;
  madvise(at, size_t(size), MADV_SEQUENTIAL);  // read ahead from a disk
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t *>(at), size));
}

MappedFile::~MappedFile() { munmap(const_cast<uint8_t *>(data_), size_t(size_)); }

void MappedFile::release_before(int64_t end) {
  // Rounded down because madvise needs page-aligned addresses and the page holding `end` may still
  // be read: with 4096-byte pages, 10000 gives 8192.
  const int64_t pages = std::min(end, size_) / page_size() * page_size();
  if (pages <= released_) return;
  madvise(const_cast<uint8_t *>(data_) + released_, size_t(pages - released_), MADV_DONTNEED);
  released_ = pages;
}

}  // namespace morvane
