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

// What a run is to do: its tasks (those of one input one after another),
// and what was settled before any ran.
struct Plan {
  std::vector<Task> tasks;
  size_t left_alone = 0;            // outputs that exist, which -n leaves alone
  std::vector<std::string> failed;  // inputs that failed already (a folder with nothing to take), each told
};

// Every output of the run; a folder given with -o DIR stands for the
// pictures and videos in it (with -r, in its sub-folders too), whose
// outputs keep their places under DIR. Throws, before anything is written,
// when two would share a file, an output's name says no format or is too
// long, an output would replace an input (unless --in-place), several
// outputs would share a pipe or one pipe would be read for several, picture
// data would go to a terminal (unless --force), or standard input that is
// to be read is a terminal. With --no-clobber the outputs that exist are
// left out, each named through `say`.
Plan plan(const Options &o, const Warn &say);

// The same checks for tasks planned elsewhere (the contact sheet, the demo);
// `left_alone`, where given, counts what -n left out.
std::vector<Task> check_outputs(const Options &o, std::vector<Task> tasks, const Warn &say,
                                size_t *left_alone = nullptr);

// Standard input, to be read, from a terminal: refused (a UsageError), as
// picture data is refused to one: there is no picture to type.
void refuse_terminal_input(const std::string &in);

// -o DIR made where it is missing; throws when it cannot be written in,
// once, rather than once for each file.
void make_output_folder(const std::string &dir);

// Runs every task: 0 when all went through, 1 when one failed (the others
// are still done and each failure is reported through `progress`, an input
// that cannot be read once for all its outputs); a single task's failure is
// thrown. A run of more than one file ends with one line that counts what
// was written, what failed and what -n left alone, and names the inputs
// that failed (the line is left out under -q when nothing failed).
int run_tasks(FilterHost &host, const Options &o, const Plan &plan, Progress &progress);

}  // namespace morvane
