#include "cli/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace morvane {

Progress::Progress(bool quiet)
    : on_(!quiet && isatty(STDERR_FILENO)), in_place_(isatty(STDOUT_FILENO)), start_(clock::now()), last_(start_) {}

Progress::~Progress() {
  if (on_ && shown_) std::fputs("\n", stderr);
}

void Progress::files(size_t done, size_t total) {
  if (!on_) return;
  std::lock_guard lock(mutex_);
  show(false, std::to_string(done) + "/" + std::to_string(total) + " files");
}

void Progress::frames(int64_t done, int64_t total) {
  if (!on_) return;
  std::lock_guard lock(mutex_);
  const auto now = clock::now();
  if (now - last_ < std::chrono::milliseconds(in_place_ ? 200 : 3000)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double fps = seconds > 0 ? done / seconds : 0.0;
  char line[128];
  if (total > done && fps > 0) {
    const long left = std::lround((total - done) / fps);
    std::snprintf(line, sizeof line, "%lld/%lld frames, %.1f fps, %ld:%02ld left", static_cast<long long>(done),
                  static_cast<long long>(total), fps, left / 60, left % 60);
  } else {
    std::snprintf(line, sizeof line, "%lld frames, %.1f fps", static_cast<long long>(done), fps);
  }
  show(!in_place_, line);
}

void Progress::message(const std::string &text) {
  std::lock_guard lock(mutex_);
  if (on_ && shown_ && in_place_) std::fputs("\n", stderr);
  shown_ = false;
  std::fprintf(stderr, "morvane-run: %s\n", text.c_str());
}

void Progress::show(bool whole_line, const std::string &text) {
  if (whole_line) {
    std::fprintf(stderr, "morvane-run: %s\n", text.c_str());
    return;
  }
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  shown_ = true;
}

}  // namespace morvane
