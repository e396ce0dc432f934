#include "cli/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

// What a batch did, counted from any of its threads, and the inputs that
// failed: an input that cannot be read is told once, and its outputs not yet
// begun are not begun.
class Tally {
 public:
  explicit Tally(const std::vector<Task> &tasks) : input_of_(tasks.size()) {
    std::map<std::string, size_t> inputs;
    for (size_t i = 0; i < tasks.size(); i++) input_of_[i] = inputs.emplace(tasks[i].in, inputs.size()).first->second;
    unreadable_ = std::make_unique<std::atomic<bool>[]>(inputs.size());
  }
  std::atomic<size_t> written{0}, failed{0}, done{0};

  bool input_failed(size_t task) const { return unreadable_[input_of_[task]]; }
  // True for the first of its input's tasks to say that the input cannot be read.
  bool first_to_find_unreadable(size_t task) { return !unreadable_[input_of_[task]].exchange(true); }
  void failed_input(size_t task, const std::string &name) {
    std::lock_guard lock(mutex_);
    names_.emplace(input_of_[task], name);
  }
  // The inputs that failed, each once, in the plan's order.
  std::vector<std::string> failed_inputs() const {
    std::vector<std::string> names;
    for (const auto &[input, name] : names_) names.push_back(name);
    return names;
  }

 private:
  std::vector<size_t> input_of_;  // by task: its input's number, in the order of the plan
  std::unique_ptr<std::atomic<bool>[]> unreadable_;
  std::mutex mutex_;
  std::map<size_t, std::string> names_;
};

// Task `i` on `host`. In a batch a failure is told and counted and the next
// task goes on; a single task's failure is thrown.
void run_task(FilterHost &host, const Options &o, const std::vector<Task> &tasks, size_t i, bool batch, Tally &tally,
              Progress &progress, const VideoProgress &frames) {
  const Task &t = tasks[i];
  auto say = [&](const std::string &text) { progress.message(text); };
  if (batch && tally.input_failed(i)) {
    tally.failed++;  // its input was told as unreadable already
  } else {
    try {
      if (t.preset) host.choose_preset(t.preset->check_box);
      if (o.output_dir) named(display_name(t.out), [&] { fs::create_directories(fs::path(t.out).parent_path()); });
      run_job(host, t.in, t.out, o.job, say, frames);
      tally.written++;
    } catch (const std::exception &e) {
      if (!batch) throw;
      tally.failed++;
      tally.failed_input(i, input_name(t.in));
      const auto *file = dynamic_cast<const FileError *>(&e);
      if (!file || file->file != input_name(t.in) || tally.first_to_find_unreadable(i)) say(e.what());
    }
  }
  if (batch) progress.files(++tally.done, tasks.size());
}

// A batch of pictures is done several files at once: each worker has a host
// record of its own (the host calls a record's callbacks one at a time); the
// calling thread keeps the run's host and its pool, the others have none, so
// that the files, not the rows, are shared out. At most eight pictures are
// held at once.
void run_parallel(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Tally &tally,
                  Progress &progress) {
  std::atomic<size_t> next{0};
  auto work = [&](FilterHost &h) {
    for (size_t i; (i = next++) < tasks.size();) run_task(h, o, tasks, i, true, tally, progress, [](int64_t, int64_t) {});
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
}

// A folder's pictures and videos as a batch takes them, by their names.
struct FolderContents {
  std::vector<fs::path> files;     // relative to the folder
  std::vector<std::string> others;       // files of other names, left alone
  std::vector<std::string> not_entered;  // sub-folders, without -r
  std::vector<std::string> links;        // links to folders, not followed
  std::vector<std::string> unreadable;   // "NAME: reason" of folders that could not be listed
};

// Hidden names (.thumbnails, ._IMG_0001.JPG) are left out, as are links to
// folders (which could lead round in a loop; they are named) and the output
// folder, so that a second run does not take the first one's outputs.
void walk(const fs::path &top, const fs::path &within, bool recursive, const std::optional<fs::path> &output,
          FolderContents &found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(top / within, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    found.unreadable.push_back((top / within).string() + ": cannot read the folder: " + ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry &e : entries) {
    const fs::path name = e.path().filename(), relative = within / name;
    if (name.native()[0] == '.') continue;
    std::error_code kind;
    if (e.is_directory(kind)) {
      if (e.is_symlink(kind)) {
        found.links.push_back(relative.string());
        continue;
      }
      if (output && fs::weakly_canonical(e.path(), kind) == *output) continue;
      if (recursive)
        walk(top, relative, recursive, output, found);
      else
        found.not_entered.push_back(relative.string());
    } else if (picture_or_video_name(name.string())) {
      found.files.push_back(relative);
    } else {
      found.others.push_back(relative.string());
    }
  }
}

// "a, b, c and 4 more"
std::string some_of(const std::vector<std::string> &names) {
  const size_t shown = std::min<size_t>(names.size(), 5);
  std::string text;
  for (size_t i = 0; i < shown; i++) text += (i ? ", " : "") + names[i];
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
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

// A batch's options that mean nothing for one of its inputs (--crf for a
// picture) are a usage error before any file is written. An input that
// cannot be read is left to its job to report.
void refuse_options_meaning_nothing(const Options &o, const std::vector<Task> &tasks) {
  if (o.job.video_only.empty() && o.job.picture_only.empty()) return;
  for (const Task &t : tasks) {
    std::optional<Format> in;
    try {
      in = format_of_bytes(InputFile(t.in).head());
    } catch (const std::exception &) {
      continue;
    }
    check_options_mean_something(o.job, input_name(t.in), *in, output_format(t.out, o.job, *in));
  }
}

// -n: an output that exists already is left as it is, and named.
std::vector<Task> without_existing(const std::vector<Task> &tasks, const Warn &say, size_t *left_alone) {
  std::vector<Task> left;
  for (const Task &t : tasks) {
    // a symbolic link exists even when what it names does not (the shell's noclobber leaves it too)
    std::error_code ec;
    const bool dangling = fs::is_symlink(t.out, ec) && !fs::exists(t.out, ec);
    if (t.out != "-" && (fs::is_regular_file(t.out, ec) || dangling)) {
      say(display_name(t.out) + ": exists, left alone (--no-clobber)");
      if (left_alone) ++*left_alone;
    } else
      left.push_back(t);
  }
  return left;
}

}  // namespace

void refuse_terminal_input(const std::string &in) {
  if (in == "-" && isatty(STDIN_FILENO))
    throw UsageError("standard input is a terminal: pipe a picture or video in");
}

std::vector<Task> check_outputs(const Options &o, std::vector<Task> tasks, const Warn &say, size_t *left_alone) {
  for (const Task &t : tasks) {
    refuse_terminal_input(t.in);
    if (t.out != "-") check_name_length(t.out);
  }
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
  if (o.no_clobber) tasks = without_existing(tasks, say, left_alone);
  refuse_inputs_as_outputs(o, tasks);
  return tasks;
}

Plan plan(const Options &o, const Warn &say) {
  if (!o.output_dir) refuse_presets_to_a_stream(o);
  Plan p;
  auto add = [&](const std::string &in, const std::string &out) {
    if (!o.all_presets) {
      p.tasks.push_back({in, out, nullptr});
      return;
    }
    for (const auto &preset : presets) p.tasks.push_back({in, with_suffix(out, preset.name), &preset});
  };
  if (!o.output_dir) {
    add(o.files[0], o.files[1]);
    // The output a user typed: a name of no format is a usage error, found before anything is read.
    for (const Task &t : p.tasks) output_format(t.out, o.job, Format::png);
  } else {
    const fs::path dir(*o.output_dir);
    std::error_code ec;
    const std::optional<fs::path> output = fs::weakly_canonical(dir, ec);
    for (const std::string &in : o.files) {
      if (!fs::is_directory(in, ec)) {
        add(in, (dir / fs::path(in).filename()).string());
        continue;
      }
      FolderContents found;
      walk(in, {}, o.recursive, ec ? std::nullopt : output, found);
      for (const std::string &u : found.unreadable) {
        say(u);
        p.failed.push_back(u.substr(0, u.find(": cannot read the folder")));
      }
      if (!found.links.empty())
        say(in + ": " + std::to_string(found.links.size()) +
            (found.links.size() > 1 ? " links to folders" : " link to a folder") + " not followed (" +
            some_of(found.links) + ")");
      if (found.files.empty() && found.unreadable.empty()) {
        say(in + ": no picture or video in it" +
            (found.not_entered.empty() ? std::string()
                                       : ", only sub-folders (" + some_of(found.not_entered) +
                                             "): -r takes the pictures and videos in them"));
        p.failed.push_back(in);
        continue;
      }
      if (!found.not_entered.empty())
        say(in + ": " + std::to_string(found.not_entered.size()) + " sub-folder" +
            (found.not_entered.size() > 1 ? "s" : "") + " not entered (" + some_of(found.not_entered) +
            "): -r takes the pictures and videos in them too");
      if (!found.others.empty())
        say(in + ": " + std::to_string(found.others.size()) + " file" + (found.others.size() > 1 ? "s" : "") +
            " not named as a picture or video, left alone (" + some_of(found.others) + ")");
      for (const fs::path &f : found.files) add((fs::path(in) / f).string(), (dir / f).string());
    }
    refuse_options_meaning_nothing(o, p.tasks);
  }
  p.tasks = check_outputs(o, std::move(p.tasks), say, &p.left_alone);
  return p;
}

void make_output_folder(const std::string &dir) {
  fs::create_directories(dir);
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error(dir + ": the output folder is not writable (" + std::strerror(errno) + ")");
}

int run_tasks(FilterHost &host, const Options &o, const Plan &plan, Progress &progress) {
  const std::vector<Task> &tasks = plan.tasks;
  const bool batch = tasks.size() > 1;
  Tally tally(tasks);
  if (batch && std::all_of(tasks.begin(), tasks.end(), [](const Task &t) { return picture_name(t.in); })) {
    run_parallel(host, o, tasks, tally, progress);
  } else {
    for (size_t i = 0; i < tasks.size(); i++)
      run_task(host, o, tasks, i, batch, tally, progress,
               [&](int64_t frames, int64_t total) { progress.frames(frames, total); });
  }
  const size_t failed = tally.failed + plan.failed.size();
  if (tasks.size() + plan.left_alone + plan.failed.size() > 1 && (failed || !o.quiet)) {
    std::string line = std::to_string(tally.written) + " written";
    if (failed) line += ", " + std::to_string(failed) + " failed";
    if (plan.left_alone) line += ", " + std::to_string(plan.left_alone) + " left alone by -n";
    progress.message(line);
    std::vector<std::string> names = plan.failed;
    for (const std::string &n : tally.failed_inputs()) names.push_back(n);
    if (!names.empty()) {
      std::string list;
      for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
      progress.message("failed: " + list);
    }
  }
  return failed ? 1 : 0;
}

}  // namespace morvane
