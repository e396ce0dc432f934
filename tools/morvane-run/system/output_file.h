// Output that appears whole or not at all: written to a temporary file beside
// the target, synced to the disk, renamed over it on commit and the folder
// synced after the rename, keeping the replaced file's mode
// (and owner, where the system lets us). A symbolic link is written through
// to its target, as shell redirection does (a link to no file yet too). "-"
// and /dev/stdout write to standard output, another name of an open
// descriptor (/dev/fd/N) to that descriptor, and a target that is a device
// or a pipe is written in place. Errors carry
// no file name: the job that writes the file adds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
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
  // standard output, a pipe or a device cannot (-1). Throws "write failed"
  // where what was written before does not go out.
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

// Before anything else is opened: descriptors 0, 1 and 2 that are closed
// are opened on /dev/null (each for the other direction than its use, so
// that using it fails as a closed one would), so that no file the program
// opens takes their numbers and gets its messages.
void open_standard_descriptors();

// On any signal that would end the program but SIGKILL and those of a
// fault (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGXCPU, SIGUSR1 ...)
// the temporary files not yet committed are removed before the program
// ends as the signal would have ended it. A signal ignored at the start
// (nohup, trap '' INT) stays ignored.
void remove_temporaries_on_signals();

// A file of the program's own (the preview's uploads and downloads), made
// empty in `folder` with a name of its own ending in `suffix`, and removed
// when this ends or, as the temporaries are, on those signals.
class ScratchFile {
 public:
  ScratchFile(const std::string &folder, const std::string &suffix);  // throws when it cannot be made
  ~ScratchFile();
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;
};

// A path as messages name it: "-" is <stdout>; a name with control
// characters or bytes that are no UTF-8 is shell-escaped (printable_name).
std::string display_name(const std::string &path);

// The open descriptor a path names: 1 for "-" and /dev/stdout, 2 for
// /dev/stderr, N for /dev/fd/N and /proc/self/fd/N, through links to them;
// none for any other path, or a descriptor that is not open.
std::optional<int> descriptor_named(const std::string &path);

// Writes `bytes` as the whole of `path`, committed when written.
void write_file(const std::string &path, const std::string &bytes);

}  // namespace morvane
