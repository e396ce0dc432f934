#include "cli/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/modes.h"
#include "host/filter/filter_host.h"
#include "jobs/job.h"
#include "system/input_file.h"
#include "system/output_file.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {

// OUTPUT-NAME.EXT for the preset NAME.
std::string with_suffix(const std::string &path, const std::string &suffix) {
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-" + suffix + p.extension().string())).string();
}

bool picture_name(const std::string &path) {
  const std::optional<Format> format = format_of_name(path);
  return format && is_picture(*format);
}

// A batch of pictures is done several files at once: each worker has a host
// record of its own (the host calls a record's callbacks one at a time); the
// calling thread keeps the run's host and its pool, the others have none, so
// that the files, not the rows, are shared out. At most eight pictures are
// held at once.
int run_parallel(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Progress &progress) {
  std::atomic<size_t> next{0}, done{0};
  std::atomic<int> failed{0};
  auto say = [&](const std::string &text) { progress.message(text); };
  auto work = [&](FilterHost &h) {
    for (size_t i; (i = next++) < tasks.size();) {
      const Task &t = tasks[i];
      if (t.preset) h.choose_preset(t.preset->check_box);
      try {
        run_job(h, t.in, t.out, o.job, say, [](int64_t, int64_t) {});
      } catch (const std::exception &e) {
        say(e.what());
        failed++;
      }
      progress.files(++done, tasks.size());
    }
  };
  auto helper = [&] {
    // A helper that cannot load the plug-in leaves its share to the others.
    try {
      Bands alone(1);
      FilterHost own(o.plugin, alone);
      apply_settings(own, o);
      work(own);
    } catch (const std::exception &) {
    }
  };
  const size_t workers = std::min<size_t>({size_t(o.threads), tasks.size(), 8});
  std::vector<std::thread> threads;
  try {
    for (size_t w = 1; w < workers; w++) threads.emplace_back(helper);
  } catch (const std::system_error &) {
    // fewer threads than asked for: the ones there are, and this one
  }
  work(host);
  for (auto &t : threads) t.join();
  return failed ? 1 : 0;
}

// "-" is standard input or output: the descriptor stands for the name.
std::optional<struct stat> status_of(const std::string &path, int standard_fd) {
  struct stat st;
  if (path == "-" ? fstat(standard_fd, &st) != 0 : ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A pipe, a device or '-': what is written there goes out as one stream,
// and what is read there can be read only once.
bool names_a_stream(const std::string &path, int standard_fd) {
  const std::optional<struct stat> st = status_of(path, standard_fd);
  // an output named after an open descriptor is written through it; an input reopened from its start
  return path == "-" || (st && !S_ISREG(st->st_mode)) || (standard_fd == STDOUT_FILENO && descriptor_named(path));
}

// The path with links and dots resolved, as far as it exists; none for '-'.
std::optional<fs::path> resolved(const std::string &path) {
  std::error_code ec;
  fs::path p = path == "-" ? fs::path() : fs::weakly_canonical(path, ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// A name the file system cannot hold, told plainly before anything is read:
// the system says only "File name too long".
void check_name_length(const std::string &path) {
  if (path.size() >= PATH_MAX)
    throw std::runtime_error(display_name(path.substr(0, 40)) + "...: the path is too long: " + std::to_string(path.size()) +
                             " bytes, where at most " + std::to_string(PATH_MAX - 1) + " fit");
  fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  while (!parent.empty() && !fs::is_directory(parent, ec)) parent = parent.parent_path();
  const long longest = pathconf(parent.empty() ? "." : parent.c_str(), _PC_NAME_MAX);
  const size_t most = longest > 0 ? size_t(longest) : NAME_MAX;
  for (const fs::path &part : fs::path(path))
    if (part.native().size() > most)
      throw std::runtime_error(display_name(path) + ": the name is too long: " + std::to_string(part.native().size()) +
                               " bytes, where the file system holds at most " + std::to_string(most));
}

// Several outputs cannot share one pipe, nor be named after a device.
void refuse_presets_to_a_stream(const Options &o) {
  const std::string &out = o.files[1];
  if (o.all_presets && names_a_stream(out, STDOUT_FILENO))
    throw UsageError("--preset all writes a file for each preset: give OUTPUT a file's name, not " +
                     display_name(out));
}

// Standard input or a pipe read for one output is empty for the next.
void refuse_streams_read_twice(const std::vector<Task> &tasks) {
  std::map<std::string, int> reads;
  for (const Task &t : tasks)
    if (++reads[t.in] == 2 && names_a_stream(t.in, STDIN_FILENO))
      throw UsageError(input_name(t.in) + " would be read for each of the run's outputs, and standard input or a "
                       "pipe can be read only once: give a file's name");
}

bool is_terminal(const std::string &path) {
  if (path == "-") return isatty(STDOUT_FILENO);
  const std::optional<struct stat> st = status_of(path, STDOUT_FILENO);
  if (!st || !S_ISCHR(st->st_mode)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool terminal = fd >= 0 && isatty(fd);
  if (fd >= 0) ::close(fd);
  return terminal;
}

// Picture and video data is no text: a terminal shown it is left in disorder.
void refuse_terminals(const Options &o, const std::vector<Task> &tasks) {
  if (o.force) return;
  for (const Task &t : tasks)
    if (is_terminal(t.out))
      throw UsageError(display_name(t.out) +
                       " is a terminal: morvane-run writes no picture or video data to one; redirect it to a file or a "
                       "pipe, or give --force");
}

// An output that is one of the inputs (the same path, or the same file under
// another name: a hard link, a symbolic link, the folder given as -o) would
// replace what the run reads. Refused, naming both, before anything is
// written; --in-place allows it.
void refuse_inputs_as_outputs(const Options &o, const std::vector<Task> &tasks) {
  if (o.in_place) return;
  std::map<std::pair<dev_t, ino_t>, std::string> input_files;
  std::map<fs::path, std::string> input_paths;
  for (const Task &t : tasks) {
    if (const std::optional<struct stat> in = status_of(t.in, STDIN_FILENO); in && S_ISREG(in->st_mode))
      input_files.emplace(std::pair{in->st_dev, in->st_ino}, t.in);
    if (const std::optional<fs::path> p = resolved(t.in)) input_paths.emplace(*p, t.in);
  }
  for (const Task &t : tasks) {
    const std::optional<struct stat> out = status_of(t.out, STDOUT_FILENO);
    if (out && !S_ISREG(out->st_mode)) continue;  // a pipe or a device replaces nothing
    const auto same_file = out ? input_files.find({out->st_dev, out->st_ino}) : input_files.end();
    const std::optional<fs::path> p = resolved(t.out);
    const auto same_path = p ? input_paths.find(*p) : input_paths.end();
    if (same_file == input_files.end() && same_path == input_paths.end()) continue;
    const bool by_path = same_path != input_paths.end();
    throw UsageError(display_name(t.out) + " would replace the input " +
                     input_name(by_path ? same_path->second : same_file->second) + (by_path ? "" : " (the same file)") +
                     ": give another output, or --in-place to replace it");
  }
}

// -n: an output that exists already is left as it is, and named.
std::vector<Task> without_existing(const std::vector<Task> &tasks, const Warn &say) {
  std::vector<Task> left;
  for (const Task &t : tasks) {
    // a symbolic link exists even when what it names does not (the shell's noclobber leaves it too)
    std::error_code ec;
    const bool dangling = fs::is_symlink(t.out, ec) && !fs::exists(t.out, ec);
    if (t.out != "-" && (fs::is_regular_file(t.out, ec) || dangling))
      say(display_name(t.out) + ": exists, left alone (--no-clobber)");
    else
      left.push_back(t);
  }
  return left;
}

}  // namespace

std::vector<Task> check_outputs(const Options &o, std::vector<Task> tasks, const Warn &say) {
  for (const Task &t : tasks)
    if (t.out != "-") check_name_length(t.out);
  refuse_streams_read_twice(tasks);
  refuse_terminals(o, tasks);
  std::map<std::string, std::string> seen;
  for (const Task &t : tasks) {
    if (names_a_stream(t.out, STDOUT_FILENO)) continue;
    const auto [at, fresh] = seen.emplace(resolved(t.out).value_or(t.out).string(), t.in);
    if (!fresh)
      throw std::runtime_error(display_name(t.out) + ": both " + input_name(at->second) + " and " + input_name(t.in) +
                               " would be written there; nothing was written");
  }
  if (o.no_clobber) tasks = without_existing(tasks, say);
  refuse_inputs_as_outputs(o, tasks);
  return tasks;
}

std::vector<Task> plan(const Options &o, const Warn &say) {
  if (!o.output_dir) refuse_presets_to_a_stream(o);
  std::vector<Task> tasks;
  auto add = [&](const std::string &in, const std::string &out) {
    if (!o.all_presets) {
      tasks.push_back({in, out, nullptr});
      return;
    }
    for (const auto &p : presets) tasks.push_back({in, with_suffix(out, p.name), &p});
  };
  if (!o.output_dir) {
    add(o.files[0], o.files[1]);
    // The output a user typed: a name of no format is a usage error, found before anything is read.
    for (const Task &t : tasks) output_format(t.out, o.job, Format::png);
  } else {
    for (const std::string &in : o.files) add(in, (fs::path(*o.output_dir) / fs::path(in).filename()).string());
  }
  return check_outputs(o, std::move(tasks), say);
}

int run_tasks(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Progress &progress) {
  const bool batch = tasks.size() > 1;
  if (batch && std::all_of(tasks.begin(), tasks.end(), [](const Task &t) { return picture_name(t.in); }))
    return run_parallel(host, o, tasks, progress);
  auto warn = [&](const std::string &text) { progress.message(text); };
  int failed = 0;
  for (size_t i = 0; i < tasks.size(); i++) {
    const Task &t = tasks[i];
    if (t.preset) host.choose_preset(t.preset->check_box);
    try {
      run_job(host, t.in, t.out, o.job, warn, [&](int64_t frames, int64_t total) { progress.frames(frames, total); });
    } catch (const std::exception &e) {
      if (!batch) throw;
      progress.message(e.what());
      failed++;
    }
    if (batch) progress.files(i + 1, tasks.size());
  }
  return failed ? 1 : 0;
}

}  // namespace morvane
