// The files of a run: every output planned before any is written, then the
// jobs done one after another, or several pictures at once.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "hosting/presets.h"

namespace morvane {

class FilterHost;

struct Task {
  std::string in, out;
  const Preset *preset;  // null: the tint as chosen
};

// Every output of the run; throws, before anything is written, when two
// would share a file or an output's name says no format.
std::vector<Task> plan(const Options &o);

// Runs every task: 0 when all went through, 1 when one failed (the others
// are still done and each failure is reported through `progress`); a single
// task's failure is thrown.
int run_tasks(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Progress &progress);

}  // namespace morvane
