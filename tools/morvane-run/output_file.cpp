#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace morvane {
namespace {

std::string display_name(const std::string &path) { return path == "-" ? std::string("<stdout>") : path; }

std::runtime_error failure(const std::string &path, const std::string &what) {
  return std::runtime_error(display_name(path) + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)), file_(nullptr) {
  if (path_ == "-") {
    file_ = stdout;
    return;
  }
  const std::filesystem::path target(path_);
  std::error_code ec;
  const auto status = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    // a device or a pipe (/dev/null, a FIFO): nothing to replace, write to it
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) throw failure(path_, "cannot open");
    return;
  }
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw failure(path_, "cannot create a file beside it");
  temp_ = name.data();
  file_ = fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    unlink(temp_.c_str());
    throw failure(path_, "cannot open");
  }
}

OutputFile::~OutputFile() {
  if (file_ && file_ != stdout) std::fclose(file_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void OutputFile::write(std::span<const unsigned char> bytes) {
  // Through a small buffer of this thread's own: the system's copy from a
  // cache-warm buffer is several times faster than from pictures that other
  // cores have just written.
  constexpr size_t chunk = 32 * 1024;
  unsigned char staging[chunk];
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const size_t n = std::min(chunk, bytes.size() - at);
    std::memcpy(staging, bytes.data() + at, n);
    if (std::fwrite(staging, 1, n, file_) != n) throw failure(path_, "write failed");
  }
}

void OutputFile::commit() {
  if (std::fflush(file_) != 0) throw failure(path_, "write failed");
  if (temp_.empty()) {
    committed_ = true;
    return;
  }
  // Readable as an ordinary new file would be, not only by us as mkstemp made it.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fileno(file_), 0666 & ~mask);
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) throw failure(path_, "write failed");
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) throw failure(path_, "cannot replace");
  committed_ = true;
}

void write_file(const std::string &path, const std::string &bytes) {
  OutputFile out(path);
  out.write(bytes);
  out.commit();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw failure(path, "cannot open");
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw failure(path, "read failed");
  return data;
}

}  // namespace morvane
