// A regular file mapped into memory, read-only, so that a reader takes its
// bytes where they lie instead of copying them out first. The pages it is
// done with are let go as it goes, so that what is resident is what is in
// use, not everything read so far.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace morvane {

class MappedFile {
 public:
  // The file behind `file`, of `size` bytes; nothing where it cannot be
  // mapped (no room in the address space, a file system that does not map).
  static std::unique_ptr<MappedFile> map(FILE *file, int64_t size);
  ~MappedFile();
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  const uint8_t *data() const { return data_; }
  int64_t size() const { return size_; }
  // The whole pages before `end` let go; they are read from the file again
  // if they are touched again. Called from one thread at a time.
  void release_before(int64_t end);

 private:
  MappedFile(const uint8_t *data, int64_t size) : data_(data), size_(size) {}
  const uint8_t *data_;
  int64_t size_;
  int64_t released_ = 0;  // the pages before it
};

}  // namespace morvane
