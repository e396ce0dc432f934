// The files of a run: every output planned before any is written, then the
// jobs done one after another, or several pictures at once.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "host/plugin/presets.h"

namespace morvane {

class FilterHost;

struct Task {
  std::string in, out;
  const Preset *preset;  // null: the tint as chosen
};

// Every output of the run. Throws, before anything is written, when two
// would share a file, an output's name says no format or is too long, an
// output would replace an input (unless --in-place), several outputs would
// share a pipe or one pipe would be read for several, or picture data would
// go to a terminal (unless --force). With --no-clobber the outputs that
// exist are left out, each named through `say`.
std::vector<Task> plan(const Options &o, const Warn &say);

// The same checks for tasks planned elsewhere (the contact sheet).
std::vector<Task> check_outputs(const Options &o, std::vector<Task> tasks, const Warn &say);

// Runs every task: 0 when all went through, 1 when one failed (the others
// are still done and each failure is reported through `progress`); a single
// task's failure is thrown.
int run_tasks(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Progress &progress);

}  // namespace morvane
