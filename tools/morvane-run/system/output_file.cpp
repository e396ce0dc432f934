#include "system/output_file.h"

#include "system/text.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace morvane {
namespace {

std::runtime_error failure(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Why no temporary could be made beside the target (mkstemp's `error`), as
// the user sees it: the folder's fault.
std::runtime_error creation_failure(const std::string &target, int error) {
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  std::string what = "the folder ";
  what += folder.empty() ? std::filesystem::path(".").native() : folder.native();
  if (error == EACCES || error == EPERM || error == EROFS)
    what += std::string(" is not writable (") + std::strerror(error) + ")";
  else if (error == ENOENT || error == ENOTDIR)
    what += " does not exist";
  else
    what += std::string(": cannot create a file in it: ") + std::strerror(error);
  return std::runtime_error(what);
}

// The temporaries a signal handler removes. A handler can reach nothing but
// static storage and may call only async-signal-safe functions (unlink), so
// the names live in fixed slots: a writer claims a free one (several files
// are written at once in a batch, at most eight pictures and their
// outputs), writes the name, then publishes it.
enum : int { slot_free, slot_claimed, slot_published };
struct PendingSlot {
  std::atomic<int> state{slot_free};
  char path[4096];
};
PendingSlot pending[16];

// A temporary is made and published with the signals that remove
// temporaries blocked on the thread that makes it, counted in `creating`: a
// handler on another thread says `ending`, waits for the count to fall to
// none, then removes what is published, so that no file is made behind its
// back. A thread that comes to make one once the program is ending makes
// none. Between the two, nothing but system calls and stores (no lock a
// stopped thread could hold).
std::atomic<int> creating{0};
std::atomic<bool> ending{false};

// Every signal whose default ends the program, but those of a fault (a crash
// leaves what it leaves) and SIGKILL and SIGSTOP, which cannot be caught.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) signals.push_back(sig);
  return signals;
}

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : ending_signals()) sigaddset(&set, sig);
  return set;
}

// A thread that finds the program ending waits for its end, saying nothing
// (its temporary is gone: that is no failure of its own to report).
[[noreturn]] void park() {
  for (;;) pause();
}

class CreationGuard {
 public:
  CreationGuard() {
    const sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    creating.fetch_add(1);
    if (ending.load()) {
      creating.fetch_sub(1);
      park();
    }
  }
  ~CreationGuard() {
    creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);  // a signal that came meanwhile is handled here
  }
  CreationGuard(const CreationGuard &) = delete;
  CreationGuard &operator=(const CreationGuard &) = delete;

 private:
  sigset_t old_;
};

int take_slot(const char *path) {
  const size_t size = std::strlen(path);
  if (size >= sizeof pending[0].path) return -1;
  for (int i = 0; i < 16; i++) {
    int expected = slot_free;
    if (!pending[i].state.compare_exchange_strong(expected, slot_claimed, std::memory_order_acquire)) continue;
    std::memcpy(pending[i].path, path, size + 1);
    pending[i].state.store(slot_published, std::memory_order_release);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) pending[slot].state.store(slot_free, std::memory_order_release);
}

extern "C" void remove_temporaries_and_reraise(int sig) {
  const int error = errno;  // the interrupted code's, should the signal be held until the handler returns
  ending.store(true);
  const timespec moment{0, 100000};
  while (creating.load() > 0) nanosleep(&moment, nullptr);
  for (auto &slot : pending)
    if (slot.state.load(std::memory_order_acquire) == slot_published) unlink(slot.path);
  signal(sig, SIG_DFL);
  raise(sig);
  errno = error;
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

// The file a name stands for, through symbolic links, even a link to a
// file that does not exist yet (written there, as the shell's redirection
// would), with the folders' links and dots resolved. A loop of links names
// none: an error, as the shell's.
std::string link_target(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = path;
  for (int hops = 0; std::filesystem::is_symlink(p, ec); hops++) {
    const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    if (hops == 40) {
      errno = ELOOP;
      throw failure("cannot open");
    }
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  const std::string resolved = std::filesystem::weakly_canonical(p, ec).string();
  return ec || resolved.empty() ? p.string() : resolved;
}

// The file system type of the mount that holds `folder` (canonical), from
// the mount table: the longest mount point that is a prefix of it.
std::string file_system_of(const std::string &folder) {
  FILE *table = std::fopen("/proc/self/mountinfo", "re");
  if (!table) return "";
  std::string best_point, best_type;
  char line[4096];
  while (std::fgets(line, sizeof line, table)) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
    char point[4096], type[256];
    const char *dash = std::strstr(line, " - ");
    if (!dash || std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1 || std::sscanf(dash + 3, "%255s", type) != 1)
      continue;
    std::string p;  // \040 for a space, and the like
    for (const char *c = point; *c; c++)
      if (c[0] == '\\' && c[1] && c[2] && c[3]) {
        p += char((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
        c += 3;
      } else {
        p += *c;
      }
    const bool under = folder == p || p == "/" || (folder.rfind(p, 0) == 0 && folder[p.size()] == '/');
    if (under && p.size() >= best_point.size()) best_point = p, best_type = type;
  }
  std::fclose(table);
  return best_type;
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

std::string display_name(const std::string &path) { return path == "-" ? std::string("<stdout>") : printable_name(path); }

std::optional<int> descriptor_named(const std::string &path) {
  if (path == "-") return STDOUT_FILENO;
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string own = "/proc/" + std::to_string(getpid());
  fs::path p = path;
  for (int hops = 0; hops < 40; hops++) {
    const fs::path folder = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
    if (ec) return std::nullopt;
    const std::string f = folder.string();
    // /proc/PID/fd, or a thread's /proc/PID/task/TID/fd
    if (f == own + "/fd" || (f.starts_with(own + "/task/") && f.ends_with("/fd"))) {
      const std::string name = p.filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return std::nullopt;
      const int fd = std::stoi(name);
      return fcntl(fd, F_GETFD) != -1 ? std::optional<int>(fd) : std::nullopt;
    }
    if (!fs::is_symlink(p, ec)) return std::nullopt;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = to.is_absolute() ? to : folder / to;
  }
  return std::nullopt;
}

void open_standard_descriptors() {
  // each the other way round from its use, so that using it fails as a closed one would have
  const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int made = ::open("/dev/null", modes[fd]);  // the lowest free: this one
      if (made > fd) ::close(made);
    }
}

void remove_temporaries_on_signals() {
  creation_mask();  // read before any thread starts
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_reraise;
  action.sa_mask = ending_set();  // one handler at a time on a thread
  std::vector<int> handled = ending_signals();
  // SIGBUS too, never blocked (it comes from the access that faults): a
  // YUV4MPEG2 file read in its mapping and shortened meanwhile
  handled.push_back(SIGBUS);
  for (int sig : handled) {
    // a signal ignored when the program starts stays ignored (nohup, trap '' INT); one handled already stays so
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler != SIG_DFL || (was.sa_flags & SA_SIGINFO)) continue;
    sigaction(sig, &action, nullptr);
  }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), file_(nullptr) {
  // /dev/stdout names standard output even when it is redirected to a file,
  // which the shell opened (perhaps to append): written through, as '-'; so
  // is every other name of an open descriptor (/dev/stderr, /dev/fd/N,
  // /proc/self/fd/N), which opened anew would truncate the file.
  if (const std::optional<int> fd = descriptor_named(path_)) {
    if (*fd == STDOUT_FILENO) {
      file_ = stdout;
      return;
    }
    const int own = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0 || !(file_ = fdopen(own, "wb"))) {
      if (own >= 0) ::close(own);
      throw failure("cannot open");
    }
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
  target_ = link_target(path_);
  // /dev holds the system's devices: a file made there (as root) would be lost in memory among them
  const std::string folder = std::filesystem::path(target_).parent_path().string();
  if (file_system_of(folder.empty() ? std::filesystem::current_path(ec).string() : folder) == "devtmpfs")
    throw std::runtime_error("cannot make a file in " + display_name(folder) +
                             ": it holds the system's devices, not files; give another folder");
  struct stat old;
  const bool replacing = exists && ::stat(target_.c_str(), &old) == 0;
  if (replacing && access(target_.c_str(), W_OK) != 0) throw failure("cannot replace");
  std::string pattern = temporary_pattern(target_);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd, error;
  {
    const CreationGuard guard;
    fd = mkstemp(name.data());
    error = errno;
    if (fd >= 0) slot_ = take_slot(name.data());
  }
  if (fd < 0) throw creation_failure(std::filesystem::is_symlink(path_, ec) ? target_ : path_, error);
  temp_ = name.data();
  if (replacing) {
    // the replaced file's mode, and its owner and group where we may set them
    [[maybe_unused]] const bool owned =
        fchown(fd, old.st_uid, old.st_gid) == 0 || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    fchmod(fd, old.st_mode & 07777);
  } else {
    // readable as an ordinary new file would be, not only by us as mkstemp made it
    fchmod(fd, 0666 & ~creation_mask());
  }
  file_ = fdopen(fd, "w+b");  // read back too, by a writer that links what it wrote (TIFF)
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
  if (temp_.empty()) return -1;
  if (fseeko(file_, offset, whence) != 0) throw failure("write failed");  // stdio writes out its buffer first
  return ftello(file_);
}

size_t OutputFile::read(void *to, size_t size) {
  if (temp_.empty()) return 0;
  std::fseek(file_, 0, SEEK_CUR);  // a stream that was written must be positioned before it is read
  const size_t n = std::fread(to, 1, size, file_);
  if (n < size && std::ferror(file_)) throw failure("read failed");
  return n;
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
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    if (ending.load()) park();  // a signal's handler took the temporary away
    throw failure("cannot replace");
  }
  committed_ = true;
  release_slot(slot_);
  slot_ = -1;
  sync_folder(target_);
}

ScratchFile::ScratchFile(const std::string &folder, const std::string &suffix) {
  std::string pattern = (std::filesystem::path(folder) / ("morvane-run-XXXXXX" + suffix)).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd, error;
  {
    // as the temporaries are made: a signal's handler either sees the slot or finds no file
    const CreationGuard guard;
    fd = mkstemps(name.data(), int(suffix.size()));
    error = errno;
    if (fd >= 0) slot_ = take_slot(name.data());
  }
  if (fd < 0) throw creation_failure((std::filesystem::path(folder) / "x").string(), error);
  ::close(fd);
  path_ = name.data();
}

ScratchFile::~ScratchFile() {
  unlink(path_.c_str());
  release_slot(slot_);
}

void write_file(const std::string &path, const std::string &bytes) {
  OutputFile out(path);
  out.write(bytes);
  out.commit();
}

}  // namespace morvane
