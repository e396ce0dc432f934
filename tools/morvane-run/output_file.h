// Output that appears whole or not at all: written to a temporary file beside
// the target and renamed over it on commit. "-" writes to standard output, and
// a target that is a device or a pipe is written in place.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace morvane {

class OutputFile {
 public:
  explicit OutputFile(std::string path);  // throws, naming the path
  ~OutputFile();                          // not committed: the temporary is removed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(std::span<const unsigned char> bytes);
  void write(const std::string &bytes) {
    write({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
  }
  void commit();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string temp_;
  FILE *file_;
  bool committed_ = false;
};

// Writes `bytes` as the whole of `path`, committed when written.
void write_file(const std::string &path, const std::string &bytes);

// The whole file. Throws, naming the path.
std::string read_file(const std::string &path);

}  // namespace morvane
