// Output that appears whole or not at all: written to a temporary file beside
// the target, synced to the disk, renamed over it on commit and the folder
// synced after the rename, keeping the replaced file's mode
// (and owner, where the system lets us). A symbolic link is written through
// to its target, as shell redirection does. "-" and /dev/stdout write to
// standard output, and a target that is a device or a pipe is written in place. Errors carry
// no file name: the job that writes the file adds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace morvane {

class OutputFile {
 public:
  explicit OutputFile(std::string path);  // throws when the file cannot be made
  ~OutputFile();                          // not committed: the temporary is removed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(std::span<const unsigned char> bytes);
  void write(const std::string &bytes) {
    write({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
  }
  void commit();
  // For writers that go back to fill in a header: a temporary file can seek,
  // standard output, a pipe or a device cannot.
  bool seekable() const { return !temp_.empty(); }
  int64_t seek(int64_t offset, int whence);
  // And read back what was written, from where it has sought to (libtiff
  // reads a directory it links the next to); fewer bytes only at the end.
  size_t read(void *to, size_t size);

 private:
  std::string path_;
  std::string target_;  // path_ with symbolic links resolved
  std::string temp_;
  int slot_ = -1;       // in the list of temporaries a signal removes
  FILE *file_;
  bool committed_ = false;
};

// On SIGINT, SIGTERM or SIGHUP the temporary files not yet committed are
// removed before the program ends as the signal would have ended it.
void remove_temporaries_on_signals();

// A path as messages name it: "-" is <stdout>.
std::string display_name(const std::string &path);

// Writes `bytes` as the whole of `path`, committed when written.
void write_file(const std::string &path, const std::string &bytes);

}  // namespace morvane
