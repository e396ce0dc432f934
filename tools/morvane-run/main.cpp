// morvane-run: a command-line host for the Morvane plug-in. Parses the
// command line, runs the mode it chose, and maps errors to exit statuses:
// 0 done, 1 an input or output failed, 2 the command line is wrong.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/modes.h"
#include "cli/options.h"
#include "host/plugin/plugin_path.h"
#include "cli/progress.h"
#include "formats/video/ffmpeg.h"
#include "host/filter/filter_host.h"
#include "jobs/demo.h"
#include "jobs/picture_job.h"
#include "jobs/preview_server.h"
#include "jobs/video_job.h"
#include "system/output_file.h"
#include "system/text.h"
#include "host/threads/timings.h"

using namespace morvane;

namespace {

int run(Options &o) {
  // Help, version and the codecs need no plug-in.
  if (o.mode == Mode::usage) {
    std::fputs(short_usage_text(), stderr);
    return 2;
  }
  if (o.mode == Mode::help) {
    write_stdout(usage_text());
    return 0;
  }
  if (o.mode == Mode::version) {
    write_stdout(version_text(o.plugin));
    return 0;
  }
  if (o.mode == Mode::list_codecs) {
    write_stdout(list_codecs());
    return 0;
  }
  // Standard input to be read from a terminal is refused before the plug-in is looked for.
  if (o.mode != Mode::batch && o.mode != Mode::demo && !o.files.empty()) refuse_terminal_input(o.files[0]);
  o.plugin = find_plugin(plugin_search(o.plugin));
  Bands bands(o.threads);
  FilterHost host(o.plugin, bands);
  if (o.mode == Mode::list_presets) {
    write_stdout(list_presets(host));
    return 0;
  }
  apply_settings(host, o);
  Timings timings;
  if (o.timings) o.job.timings = &timings;
  Progress progress(o.progress);
  auto warn = [&](const std::string &text) { progress.message(text); };
  int status = 0;
  switch (o.mode) {
    case Mode::print_lut:
      write_stdout(lut_text(host, o.files.empty() ? o.lut : video_format_of(o.files[0]), o.strength));
      return 0;
    case Mode::serve: {
      ServeOptions serve;
      if (!o.files.empty()) serve.file = o.files[0];
      serve.port = o.port;
      serve.job = o.job;
      serve.plugin = o.plugin;
      serve.threads = o.threads;
      serve_preview(host, serve);  // on this thread, its long work on threads of its own where it gets them
      return 0;
    }
    case Mode::demo: {
      const std::string out = demo_output(o.files.empty() ? std::string() : o.files[0]);
      if (!check_outputs(o, {{"", out, nullptr}}, warn).empty()) run_demo(host, out, o.quiet);
      return 0;
    }
    case Mode::contact_sheet:
      for (const Task &t : check_outputs(o, {{o.files[0], o.files[1], nullptr}}, warn))
        run_contact_sheet(host, t.in, t.out, o.job, warn);
      return 0;
    case Mode::convert:
    case Mode::batch: {
      const Plan p = plan(o, warn);
      if (o.output_dir && !p.tasks.empty()) make_output_folder(*o.output_dir);
      status = run_tasks(host, o, p, progress);
      break;
    }
    default: break;
  }
  if (o.timings) progress.message("timings: " + timings.report());
  return status;
}

void usage_error(const std::exception &e) {
  std::fprintf(stderr, "morvane-run: %s (try 'morvane-run --help')\n", one_line(e.what()).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  open_standard_descriptors();
  remove_temporaries_on_signals();
  try {
    Options o = parse_options(argc, argv);
    set_library_log(o.verbose ? LibraryLog::verbose : LibraryLog::errors_through_ours);
    return run(o);
  } catch (const UsageError &e) {
    usage_error(e);
    return 2;
  } catch (const std::filesystem::filesystem_error &e) {
    // the path and the system's reason, without the library's own wording
    std::fprintf(stderr, "morvane-run: %s: %s\n", display_name(e.path1().string()).c_str(), e.code().message().c_str());
    return 1;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "morvane-run: not enough memory\n");
    return 1;
  } catch (const PluginNotFound &e) {
    // every place looked at on a line of its own, each line kept one line
    std::string lines = e.what(), text;
    for (size_t at = 0, end; at <= lines.size(); at = end + 1) {
      end = std::min(lines.find('\n', at), lines.size());
      text += (at ? "\n" : "") + one_line(lines.substr(at, end - at));
    }
    std::fprintf(stderr, "morvane-run: %s\n", text.c_str());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "morvane-run: %s\n", one_line(e.what()).c_str());
    return 1;
  }
}
