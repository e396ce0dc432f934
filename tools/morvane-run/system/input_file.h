// An input as the jobs read it: a named file or standard input, opened on
// its first byte, with its first bytes at hand so that its format is told
// once, whatever it is (a pipe cannot be read twice). Errors carry no file
// name: the job that opened the input adds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

namespace morvane {

// A path as messages name an input: "-" is <stdin>; a name with control
// characters or bytes that are no UTF-8 is shell-escaped (printable_name).
std::string input_name(const std::string &path);

// Bytes of a file mapped read-only, unmapped when this goes.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(void *base, size_t length, size_t offset, size_t size)
      : base_(base), length_(length), data_(static_cast<const uint8_t *>(base) + offset), size_(size) {}
  MappedBytes(MappedBytes &&other) noexcept { *this = std::move(other); }
  MappedBytes &operator=(MappedBytes &&other) noexcept;
  ~MappedBytes() { release(); }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return base_ != nullptr; }
  // The pages made present, on this thread, where the system can: a dozen
  // threads that fault them in at once wait for each other's locks.
  void populate() const;

 private:
  void release();
  void *base_ = nullptr;
  size_t length_ = 0;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

class InputFile {
 public:
  // "-" is standard input. Throws when the file cannot be opened or read,
  // is a folder, or is empty.
  explicit InputFile(const std::string &path);
  // An open stream, not owned (a test's memory file, say).
  explicit InputFile(FILE *stream);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // The file's name as messages give it: "<stdin>" for "-".
  const std::string &name() const { return name_; }
  // The first bytes (up to head_size; fewer only in a shorter file).
  static constexpr size_t head_size = 32;  // a HEIF's ftyp box and its first brands
  std::span<const unsigned char> head() const { return {head_, head_length_}; }

  // A regular file: its size, and the stream at its first byte, which the
  // picture readers may read and pread as they like.
  bool regular() const { return regular_; }
  int64_t size() const { return size_; }
  FILE *regular_file() const { return regular_ ? file_ : nullptr; }

  // The bytes from the first on, the head included; 0 at the end. Throws on
  // a read error.
  size_t read(void *to, size_t size);
  int get();  // one byte, or EOF
  // A regular file: its next `size` bytes mapped and their pages made
  // present, instead of copied by a read, and the file read on past them.
  // Nothing (and nothing read) when fewer bytes are left now, they start at
  // an offset that is no multiple of `align` (their words would be
  // misaligned in the mapping), the file is not regular or cannot be
  // mapped: read() them then.
  MappedBytes map_next(size_t size, size_t align = 1);
  // What is left, whole.
  std::string read_all();

 private:
  void take_head();
  std::string name_;
  FILE *file_ = nullptr;
  bool owned_ = false;
  bool regular_ = false;
  int64_t size_ = 0;
  unsigned char head_[head_size];
  size_t head_length_ = 0;
  size_t head_read_ = 0;  // of the head, already handed out by read()
};

}  // namespace morvane
