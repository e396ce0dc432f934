#include "cli/batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/modes.h"
#include "hosting/filter_host.h"
#include "jobs/job.h"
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

}  // namespace

std::vector<Task> plan(const Options &o) {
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
  std::map<std::string, std::string> seen;
  for (const Task &t : tasks) {
    if (t.out == "-" || t.out.rfind("/dev/", 0) == 0) continue;
    const auto [at, fresh] = seen.emplace(fs::weakly_canonical(t.out).string(), t.in);
    if (!fresh)
      throw std::runtime_error(t.out + ": both " + at->second + " and " + t.in +
                               " would be written there; nothing was written");
  }
  return tasks;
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
