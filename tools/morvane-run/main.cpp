// morvane-run: a command-line host for the Morvane plug-in. Parses the
// command line, runs the mode it chose, and maps errors to exit statuses:
// 0 done, 1 an input or output failed, 2 the command line is wrong.
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/modes.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "formats/ffmpeg.h"
#include "hosting/filter_host.h"
#include "jobs/demo.h"
#include "jobs/picture_job.h"
#include "jobs/preview_server.h"
#include "jobs/video_job.h"
#include "system/output_file.h"
#include "system/text.h"
#include "system/timings.h"

using namespace morvane;

namespace {

int run(Options &o) {
  if (o.mode == Mode::help) {
    write_stdout(usage_text());
    return 0;
  }
  Bands bands(o.threads);
  FilterHost host(o.plugin, bands);
  switch (o.mode) {
    case Mode::version: write_stdout(version_text(host, o.plugin)); return 0;
    case Mode::list_presets: write_stdout(list_presets(host)); return 0;
    default: break;
  }
  apply_settings(host, o);
  Timings timings;
  if (o.timings) o.job.timings = &timings;
  Progress progress(o.quiet);
  auto warn = [&](const std::string &text) { progress.message(text); };
  int status = 0;
  switch (o.mode) {
    case Mode::print_lut:
      write_stdout(lut_text(host, o.files.empty() ? o.lut : video_format_of(o.files[0])));
      return 0;
    case Mode::serve: {
      ServeOptions serve;
      if (!o.files.empty()) serve.picture = o.files[0];
      serve.port = o.port;
      serve.job = o.job;
      serve_preview(host, serve);
      return 0;
    }
    case Mode::demo: run_demo(host, o.quiet); return 0;
    case Mode::contact_sheet: run_contact_sheet(host, o.files[0], o.files[1], o.job, warn); return 0;
    case Mode::convert:
    case Mode::batch: {
      const std::vector<Task> tasks = plan(o);
      if (o.output_dir) std::filesystem::create_directories(*o.output_dir);
      status = run_tasks(host, o, tasks, progress);
      break;
    }
    default: break;
  }
  if (o.timings) progress.message("timings: " + timings.report());
  return status;
}

void usage_error(const std::exception &e) {
  std::fprintf(stderr, "morvane-run: %s (try 'morvane-run --help')\n", e.what());
}

}  // namespace

int main(int argc, char **argv) {
  remove_temporaries_on_signals();
  try {
    Options o = parse_options(argc, argv);
    set_library_log(o.verbose ? LibraryLog::verbose : LibraryLog::errors_through_ours);
    return run(o);
  } catch (const UsageError &e) {
    usage_error(e);
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "morvane-run: not enough memory\n");
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "morvane-run: %s\n", e.what());
    return 1;
  }
}
