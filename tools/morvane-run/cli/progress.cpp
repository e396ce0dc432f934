/*
 * Writes progress to standard error and estimates the time left. Reports go through show(), which
 * either rewrites the current terminal line or prints a whole one, as the constructor decided from
 * the file descriptors. Frame counts also feed TimeLeft, whose smoothed rate gives the remaining
 * time. The mutex covers the estimate and the line's state, so reports and messages may come from
 * different threads.
 */
#include "cli/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "system/text.h"

namespace morvane {
namespace {

// A pipe's other end (ffmpeg) may write its own status to the same terminal.
bool a_pipe(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool shares_the_terminal() { return a_pipe(STDIN_FILENO) || a_pipe(STDOUT_FILENO); }

}  // namespace

void TimeLeft::update(double seconds, int64_t done) {
  if (done < last_done_) *this = TimeLeft();  // the next file of a batch
  if (done <= 0) return;
  if (!first_) {
    first_ = last_seconds_ = seconds;
    first_done_ = last_done_ = done;
    return;
  }
  const double dt = seconds - last_seconds_;
  // Two reports at the same instant give no rate; the stored totals stay as they were, so these
  // frames count in the next interval.
  if (dt <= 0) return;
  const double rate = (done - last_done_) / dt;
  // Over the first seconds the mean since the first frame; then each interval
  // weighs by its length against the time constant.
  const double since_first = seconds - *first_;
  // A 0.2 s interval weighs 1 - exp(-0.04), about 4%, and a 3 s one about 45%, so the rate settles
  // at the same pace however often frames are reported.
  rate_ = since_first <= smoothing ? (done - first_done_) / since_first
                                   : rate_ + (1 - std::exp(-dt / smoothing)) * (rate - rate_);
  last_seconds_ = seconds;
  last_done_ = done;
}

std::optional<double> TimeLeft::left(int64_t total) const {
  // An unknown total of 0 is never above last_done_, so it gives no estimate.
  if (!first_ || last_seconds_ - *first_ < judge_after || rate_ <= 0 || total <= last_done_) return std::nullopt;
  return (total - last_done_) / rate_;
}

Progress::Progress(ProgressChoice choice)
    : on_(choice == ProgressChoice::on ||
          (choice == ProgressChoice::by_default && isatty(STDERR_FILENO) && !shares_the_terminal())),
      in_place_(isatty(STDERR_FILENO) && !shares_the_terminal()),
      start_(clock::now()),
      last_(start_) {}

Progress::~Progress() {
  if (on_ && shown_) std::fputs("\n", stderr);
}

void Progress::files(size_t done, size_t total) {
  if (!on_) return;
  std::lock_guard lock(mutex_);
  show(!in_place_, std::to_string(done) + "/" + std::to_string(total) + " files");
}

void Progress::frames(int64_t done, int64_t total) {
  if (!on_) return;
  std::lock_guard lock(mutex_);
  const auto now = clock::now();
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Fed before the throttle below, so the rate also counts the frames that print nothing.
  left_.update(seconds, done);
  if (now - last_ < std::chrono::milliseconds(in_place_ ? 200 : 3000)) return;
  last_ = now;
  const double fps = seconds > 0 ? done / seconds : 0.0;
  char line[128];
  int n = total > done ? std::snprintf(line, sizeof line, "%lld/%lld frames", static_cast<long long>(done),
                                       static_cast<long long>(total))
                       : std::snprintf(line, sizeof line, "%lld frames", static_cast<long long>(done));
  n += std::snprintf(line + n, sizeof line - n, ", %.1f fps", fps);
  if (const std::optional<double> estimate = left_.left(total)) {
    const long left = std::lround(*estimate);
    std::snprintf(line + n, sizeof line - n, ", %ld:%02ld left", left / 60, left % 60);
  }
  show(!in_place_, line);
}

void Progress::message(const std::string &text) {
  std::lock_guard lock(mutex_);
  // Ends the line being rewritten; clearing shown_ then keeps the destructor from adding another
  // newline.
  if (on_ && shown_ && in_place_) std::fputs("\n", stderr);
  shown_ = false;
  std::fprintf(stderr, "morvane-run: %s\n", one_line(text).c_str());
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
