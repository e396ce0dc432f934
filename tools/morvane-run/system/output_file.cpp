#include "system/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace morvane {
namespace {

std::runtime_error failure(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// The temporaries a signal handler removes. A handler can reach nothing but
// static storage and may call only async-signal-safe functions (unlink), so
// the names live in fixed slots: a writer claims a free one (several files
// are written at once in a batch), writes the name, then publishes it.
enum : int { slot_free, slot_claimed, slot_published };
struct PendingSlot {
  std::atomic<int> state{slot_free};
  char path[4096];
};
PendingSlot pending[16];

int take_slot(const std::string &path) {
  if (path.size() >= sizeof pending[0].path) return -1;
  for (int i = 0; i < 16; i++) {
    int expected = slot_free;
    if (!pending[i].state.compare_exchange_strong(expected, slot_claimed, std::memory_order_acquire)) continue;
    std::memcpy(pending[i].path, path.c_str(), path.size() + 1);
    pending[i].state.store(slot_published, std::memory_order_release);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) pending[slot].state.store(slot_free, std::memory_order_release);
}

extern "C" void remove_temporaries_and_reraise(int sig) {
  for (auto &slot : pending)
    if (slot.state.load(std::memory_order_acquire) == slot_published) unlink(slot.path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The process's umask, read once: reading it means setting it, which must not
// happen while another thread of a batch creates a file.
mode_t creation_mask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// A temporary name beside the target: ".NAME.XXXXXX", or a shorter one
// where that would pass the system's limit on a file name's length.
std::string temporary_pattern(const std::filesystem::path &target) {
  std::string name(1, '.');
  name += target.filename().string();
  name += ".XXXXXX";
  if (name.size() > 255) name = ".morvane-run.XXXXXX";
  return (target.parent_path() / name).string();
}

// The bytes on the disk before the name points at them, so that after a
// power cut the target is the old file or the new one whole, never an empty
// one. A pipe, a terminal or a device has nothing to sync.
void sync_regular(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (fsync(fd) != 0) throw failure("write failed");
}

// The rename itself lasts only once the folder that holds the name is synced.
// Some file systems cannot sync a folder (EINVAL): there it is the system's
// own affair.
void sync_folder(const std::string &file) {
  const std::string folder = std::filesystem::path(file).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot sync the folder");
  const int synced = fsync(fd), error = errno;
  ::close(fd);
  errno = error;
  if (synced != 0 && errno != EINVAL) throw failure("cannot sync the folder");
}

}  // namespace

std::string display_name(const std::string &path) { return path == "-" ? std::string("<stdout>") : path; }

void remove_temporaries_on_signals() {
  creation_mask();  // read before any thread starts
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_reraise;
  sigemptyset(&action.sa_mask);
  // SIGBUS too: a YUV4MPEG2 file read in its mapping and shortened meanwhile
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) sigaction(sig, &action, nullptr);
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), file_(nullptr) {
  // /dev/stdout names standard output even when it is redirected to a file,
  // which the shell opened (perhaps to append): written through, as '-'.
  if (path_ == "-" || path_ == "/dev/stdout") {
    file_ = stdout;
    return;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path_, ec);
  const bool exists = !ec && std::filesystem::exists(status);
  if (exists && !std::filesystem::is_regular_file(status)) {
    // a device or a pipe (/dev/null, a FIFO): nothing to replace, write to it
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) throw failure("cannot open");
    return;
  }
  // Through a symbolic link to the file it names; the link stays.
  target_ = std::filesystem::weakly_canonical(path_, ec).string();
  if (ec || target_.empty()) target_ = path_;
  struct stat old;
  const bool replacing = exists && ::stat(target_.c_str(), &old) == 0;
  if (replacing && access(target_.c_str(), W_OK) != 0) throw failure("cannot replace");
  std::string pattern = temporary_pattern(target_);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw failure("cannot create a file beside it");
  temp_ = name.data();
  slot_ = take_slot(temp_);
  if (replacing) {
    // the replaced file's mode, and its owner and group where we may set them
    [[maybe_unused]] const bool owned =
        fchown(fd, old.st_uid, old.st_gid) == 0 || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    fchmod(fd, old.st_mode & 07777);
  } else {
    // readable as an ordinary new file would be, not only by us as mkstemp made it
    fchmod(fd, 0666 & ~creation_mask());
  }
  file_ = fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    unlink(temp_.c_str());
    release_slot(slot_);
    throw failure("cannot open");
  }
}

OutputFile::~OutputFile() {
  if (file_ && file_ != stdout) std::fclose(file_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
  release_slot(slot_);
}

void OutputFile::write(std::span<const unsigned char> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) throw failure("write failed");
}

int64_t OutputFile::seek(int64_t offset, int whence) {
  if (temp_.empty() || fseeko(file_, offset, whence) != 0) return -1;
  return ftello(file_);
}

void OutputFile::commit() {
  if (std::fflush(file_) != 0) throw failure("write failed");
  sync_regular(fileno(file_));  // a temporary, or standard output redirected to a file
  if (temp_.empty()) {
    committed_ = true;
    return;
  }
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) throw failure("write failed");
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) throw failure("cannot replace");
  committed_ = true;
  release_slot(slot_);
  slot_ = -1;
  sync_folder(target_);
}

void write_file(const std::string &path, const std::string &bytes) {
  OutputFile out(path);
  out.write(bytes);
  out.commit();
}

}  // namespace morvane
