/*
 * Reads input from a named file, standard input or a stream the caller has opened, keeping the
 * first bytes in a head buffer. Construction fills that buffer and rewinds a regular file. What
 * cannot be rewound has its buffered bytes handed out first by the reading calls, which then go on
 * to the stream. Regular files can also be mapped piece by piece, and mapping and reading advance
 * the same stream position, so they can be mixed.
 */
#include "system/input_file.h"

#include "system/text.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace morvane {
namespace {

// Call it before anything else can change errno, which supplies the reason.
[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

std::string input_name(const std::string &path) { return path == "-" ? "<stdin>" : printable_name(path); }

InputFile::InputFile(const std::string &path) : name_(input_name(path)) {
  file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file_) fail("cannot open");
  owned_ = file_ != stdin;
  take_head();
}

InputFile::InputFile(FILE *stream) : name_("<stream>"), file_(stream) { take_head(); }

InputFile::~InputFile() {
  if (owned_) std::fclose(file_);
}

// A regular file is read again from its start; anything else keeps its
// first bytes here and hands them out before the rest.
void InputFile::take_head() {
  struct stat st;
  const int fd = fileno(file_);
  if (fd >= 0 && fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // fstat succeeded and left no error behind, so the reason is set by hand for the message.
      errno = EISDIR;
      fail("cannot read");
    }
    regular_ = S_ISREG(st.st_mode);
    // Zero stands for a size that is not known, as for a pipe.
    size_ = regular_ ? st.st_size : 0;
  }
  head_length_ = std::fread(head_, 1, head_size, file_);
  if (std::ferror(file_)) fail("cannot read");
  if (head_length_ == 0) throw std::runtime_error("empty file");
  if (regular_) {
    if (fseeko(file_, 0, SEEK_SET) != 0) fail("cannot read");
    head_read_ = head_length_;  // the stream itself gives them again
  }
}

size_t InputFile::read(void *to, size_t size) {
  if (size == 0) return 0;  // an empty plane's buffer may be null
  auto *out = static_cast<unsigned char *>(to);
  // With 10 head bytes left and 25 asked for, 10 are copied here and 15 come from the stream.
  const size_t from_head = std::min(size, head_length_ - head_read_);
  std::memcpy(out, head_ + head_read_, from_head);
  head_read_ += from_head;
  const size_t n = from_head + std::fread(out + from_head, 1, size - from_head, file_);
  if (n < size && std::ferror(file_)) fail("read failed");
  return n;
}

int InputFile::get() {
  if (head_read_ < head_length_) return head_[head_read_++];
  const int c = std::fgetc(file_);
  if (c == EOF && std::ferror(file_)) fail("read failed");
  return c;
}

MappedBytes &MappedBytes::operator=(MappedBytes &&other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedBytes::populate() const {
#ifdef MADV_POPULATE_READ
  if (base_) madvise(base_, length_, MADV_POPULATE_READ);  // a kernel before 5.14 refuses: the pages fault in then
#endif
}

void MappedBytes::release() {
  if (base_) munmap(base_, length_);
  base_ = nullptr;
}

// An empty result leaves the stream where it was, so the same bytes can still be had through
// read().
MappedBytes InputFile::map_next(size_t size, size_t align) {
  if (!regular_ || size == 0 || head_read_ < head_length_) return {};
  const off_t at = ftello(file_);
  struct stat st;
  const int fd = fileno(file_);
  if (at < 0 || at % static_cast<off_t>(align) != 0 || fstat(fd, &st) != 0 || st.st_size - at < static_cast<off_t>(size))
    return {};
  static const off_t page = sysconf(_SC_PAGESIZE);
  // mmap takes only page-aligned offsets. With 4096-byte pages, 5000 bytes at 10000 are mapped
  // from 8192 with length 6808, and the data starts 1808 bytes in.
  const off_t start = at / page * page;
  const size_t length = size + size_t(at - start);
  void *base = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, start);
  if (base == MAP_FAILED) return {};
  MappedBytes bytes(base, length, size_t(at - start), size);
  if (fseeko(file_, at + static_cast<off_t>(size), SEEK_SET) != 0) fail("cannot read");
  return bytes;
}

std::string InputFile::read_all() {
  std::string bytes;
  char chunk[1 << 16];
  // Zero means the end only, since read() throws on an error.
  for (size_t n; (n = read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
  return bytes;
}

}  // namespace morvane
